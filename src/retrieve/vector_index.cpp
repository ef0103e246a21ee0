#include "retrieve/vector_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/fileutil.h"

namespace qelt::retrieve {

namespace {

constexpr size_t kValuesPerThread = size_t{1} << 21;  // below this a scan stays on one thread
// Rows picked here and there cost more per value than a scan through them all (each is a fresh read
// from memory), so scoring them takes more threads sooner.
constexpr size_t kPickedValuesPerThread = size_t{1} << 17;
constexpr size_t kMaxThreads = 8;
constexpr size_t G = VectorIndex::kGroup;
constexpr size_t kRowsPerTask = 8 * G;

// Runs fn(lo, hi) for each block of `block` indexes in [0, n) (the last may be shorter), on the
// calling thread and up to kMaxThreads - 1 more, each taking the next block as it gets free: on a
// busy machine a descheduled thread holds up one block, not a fixed share. A thread is added for
// every minBlocksPerThread blocks.
template <class F>
void forBlocks(size_t n, size_t block, size_t minBlocksPerThread, F fn) {
  const size_t blocks = (n + block - 1) / block;
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({kMaxThreads, hw, blocks / std::max<size_t>(minBlocksPerThread, 1)});
  if (threads <= 1) {
    for (size_t lo = 0; lo < n; lo += block) fn(lo, std::min(n, lo + block));
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
      fn(b * block, std::min(n, (b + 1) * block));
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; t++) pool.emplace_back(work);
  work();
  for (auto& th : pool) th.join();
}

bool allFinite(const std::vector<float>& v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

double sumSquares(const float* v, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; i++) {
    const double x = v[i];
    s += x * x;
  }
  return s;
}

double cosineFrom(double dot, double na, double nb) {
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The dot products of G rows with q: out[t] sums q[e] * r[t][e] in element order, as Cosine does.
void groupDotsPlain(const double* q, const float* const* r, size_t dim, double* out) {
  double s[G] = {};
  for (size_t e = 0; e < dim; e++) {
    for (size_t t = 0; t < G; t++) s[t] += q[e] * static_cast<double>(r[t][e]);
  }
  for (size_t t = 0; t < G; t++) out[t] = s[t];
}

#if defined(__x86_64__)
bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

// Columns e..e+7 of eight rows: c[j] holds value e+j of rows 0..7.
__attribute__((target("avx2,fma"))) inline void transpose8(const float* const* r, size_t e, __m256 c[8]) {
  __m256 t[8], u[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    const __m256 a = _mm256_loadu_ps(r[2 * i] + e), b = _mm256_loadu_ps(r[2 * i + 1] + e);
    t[2 * i] = _mm256_unpacklo_ps(a, b);
    t[2 * i + 1] = _mm256_unpackhi_ps(a, b);
  }
#pragma GCC unroll 2
  for (int h = 0; h < 2; h++) {  // rows 0-3, then rows 4-7
    u[4 * h + 0] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    c[j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
    c[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
  }
}

// Two groups of G rows at once in four-wide registers. A product of two float values is exact in
// double, so the fused multiply-add rounds once exactly where a multiply then an add does: each sum
// is still Cosine's, to the last bit.
__attribute__((target("avx2,fma"))) void groupPairAvx2(const double* q, const float* const* r, size_t dim,
                                                         double* out) {
  __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd();
  size_t e = 0;
  for (; e + 8 <= dim; e += 8) {
    __m256 c[8];
    transpose8(r, e, c);
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
      const __m256d x = _mm256_broadcast_sd(q + e + j);
      a0 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_castps256_ps128(c[j])), a0);
      a1 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_extractf128_ps(c[j], 1)), a1);
    }
    transpose8(r + G, e, c);
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
      const __m256d x = _mm256_broadcast_sd(q + e + j);
      b0 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_castps256_ps128(c[j])), b0);
      b1 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_extractf128_ps(c[j], 1)), b1);
    }
  }
  _mm256_storeu_pd(out, a0);
  _mm256_storeu_pd(out + 4, a1);
  _mm256_storeu_pd(out + 8, b0);
  _mm256_storeu_pd(out + 12, b1);
  for (; e < dim; e++) {
    for (size_t t = 0; t < 2 * G; t++) out[t] += q[e] * static_cast<double>(r[t][e]);
  }
}
#endif

// The exact dot products of `count` rows with q: out[i] for rows[i]. The rows are taken G at a time;
// a short last group repeats its first row.
void rowsDots(const double* q, const float* const* rows, size_t count, size_t dim, double* out) {
  size_t i = 0;
#if defined(__x86_64__)
  if (haveAvx2()) {
    for (; i + 2 * G <= count; i += 2 * G) groupPairAvx2(q, rows + i, dim, out + i);
  }
#endif
  for (; i < count; i += G) {
    const float* r[G];
    double d[G];
    for (size_t t = 0; t < G; t++) r[t] = rows[i + t < count ? i + t : i];
    groupDotsPlain(q, r, dim, d);
    for (size_t t = 0; t < G && i + t < count; t++) out[i + t] = d[t];
  }
}

// The eight-bit rows' dot products with qn, in float: out[r] for every row r in [lo, hi). Any order
// of the sums is fine here: the error bound in Top covers every order.
void coarseDotsPlain(const float* qn, const int8_t* rows, size_t width, size_t lo, size_t hi, float* out) {
  for (size_t r = lo; r < hi; r++) {
    const int8_t* x = rows + r * width;
    float s[8] = {};
    size_t e = 0;
    for (; e + 8 <= width; e += 8) {
      for (size_t t = 0; t < 8; t++) s[t] += qn[e + t] * static_cast<float>(x[e + t]);
    }
    for (; e < width; e++) s[0] += qn[e] * static_cast<float>(x[e]);
    out[r] = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void coarseDotsAvx2(const float* qn, const int8_t* rows, size_t width, size_t lo,
                                                          size_t hi, float* out) {
  const size_t body = width / 32 * 32;
  for (size_t r = lo; r < hi; r++) {
    const int8_t* x = rows + r * width;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (size_t e = 0; e < body; e += 32) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + e));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + e + 16));
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(qn + e), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(qn + e + 8),
                           _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(b, 8))), a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(qn + e + 16), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c)), a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(qn + e + 24),
                           _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(c, 8))), a3);
    }
    const __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    float s = _mm_cvtss_f32(h);
    for (size_t e = body; e < width; e++) s += qn[e] * static_cast<float>(x[e]);
    out[r] = s;
  }
}
#endif

void coarseDots(const float* qn, const int8_t* rows, size_t width, size_t lo, size_t hi, float* out) {
#if defined(__x86_64__)
  if (haveAvx2()) return coarseDotsAvx2(qn, rows, width, lo, hi, out);
#endif
  coarseDotsPlain(qn, rows, width, lo, hi, out);
}

}  // namespace

// Cosine(q, row) for count rows: row(i) names the i-th, put(i, sim) takes its value.
template <class Row, class Put>
void VectorIndex::scoreRows(const std::vector<double>& qd, double na, size_t count, size_t perThread, Row row,
                            Put put) const {
  const size_t dim = qd.size();
  forBlocks(count, kRowsPerTask, perThread / (kRowsPerTask * dim), [&](size_t lo, size_t hi) {
    const float* ptr[kRowsPerTask] = {};
    double dots[kRowsPerTask];
    for (size_t i = lo; i < hi; i++) ptr[i - lo] = &rows_[row(i) * dim];
    rowsDots(qd.data(), ptr, hi - lo, dim, dots);
    for (size_t i = lo; i < hi; i++) put(i, cosineFrom(dots[i - lo], na, norm2_[rowChunk_[row(i)]]));
  });
}

bool VectorIndex::Better(const Hit& a, const Hit& b) {
  const bool an = std::isnan(a.sim), bn = std::isnan(b.sim);
  if (an != bn) return bn;
  if (!an && a.sim != b.sim) return a.sim > b.sim;
  return a.chunk < b.chunk;
}

std::shared_ptr<const VectorIndex> VectorIndex::Build(index::VectorsByNode vecs) {
  auto out = std::make_shared<VectorIndex>();
  std::map<size_t, size_t> widths;
  for (auto& [id, chunks] : vecs) {
    if (chunks.empty()) continue;
    out->ids_.push_back(id);
    for (const auto& c : chunks) widths[c.size()]++;
  }
  std::sort(out->ids_.begin(), out->ids_.end());
  size_t best = 0;
  for (const auto& [w, n] : widths) {
    if (w > 0 && n > best) {
      best = n;
      out->width_ = w;
    }
  }
  const size_t width = out->width_;
  out->rows_.reserve(best * width);
  out->coarse_.reserve(best * width);
  for (size_t n = 0; n < out->ids_.size(); n++) {
    auto& chunks = vecs.find(out->ids_[n])->second;
    for (auto& c : chunks) {
      const auto chunk = static_cast<uint32_t>(out->note_.size());
      out->note_.push_back(static_cast<uint32_t>(n));
      const double norm2 = sumSquares(c.data(), c.size());
      out->norm2_.push_back(norm2);
      if (c.size() != width || !allFinite(c)) {  // a value that is not finite has no bound: scored exactly
        out->loose_.push_back({chunk, out->looseData_.size(), static_cast<uint32_t>(c.size())});
        out->looseData_.insert(out->looseData_.end(), c.begin(), c.end());
        continue;
      }
      out->rowChunk_.push_back(chunk);
      out->rows_.insert(out->rows_.end(), c.begin(), c.end());
      double top = 0;
      for (float x : c) top = std::max(top, std::fabs(static_cast<double>(x)));
      const double scale = top / 127;
      out->coarseRatio_.push_back(top > 0 && norm2 > 0 ? scale / std::sqrt(norm2) : 0);
      for (float x : c) out->coarse_.push_back(top > 0 ? static_cast<int8_t>(std::lround(x / scale)) : 0);
    }
    std::vector<std::vector<float>>().swap(chunks);  // its values are copied
  }
  return out;
}

std::vector<double> VectorIndex::Similarities(std::span<const float> q) const {
  const size_t n = note_.size();
  std::vector<double> sims(n, 0.0);  // 0 is also Cosine's answer for vectors of different lengths
  if (q.empty() || n == 0) return sims;
  const size_t dim = q.size();
  const double na = sumSquares(q.data(), dim);
  const std::vector<double> qd(q.begin(), q.end());

  for (const auto& l : loose_) {
    if (l.len != dim) continue;
    const float* a = &looseData_[l.offset];
    double s = 0;
    for (size_t e = 0; e < dim; e++) s += qd[e] * static_cast<double>(a[e]);
    sims[l.chunk] = cosineFrom(s, na, norm2_[l.chunk]);
  }
  if (width_ != dim) return sims;

  scoreRows(qd, na, rowChunk_.size(), kValuesPerThread, [](size_t i) { return i; }, [&](size_t row, double sim) { sims[rowChunk_[row]] = sim; });
  return sims;
}

std::vector<VectorIndex::Hit> VectorIndex::Ranked(std::span<const float> q) const {
  const auto sims = Similarities(q);
  std::vector<Hit> out(sims.size());
  for (size_t i = 0; i < sims.size(); i++) out[i] = {static_cast<uint32_t>(i), sims[i]};
  std::sort(out.begin(), out.end(), Better);
  return out;
}

std::vector<VectorIndex::Hit> VectorIndex::Top(std::span<const float> q, size_t m) const {
  const size_t n = note_.size();
  m = std::min(m, n);
  const size_t dim = q.size();
  const double na = sumSquares(q.data(), dim);
  double mq = 0;
  for (float x : q) mq = std::max(mq, std::fabs(static_cast<double>(x)));
  const size_t rows = rowChunk_.size();
  // The coarse pass pays when it can rule out most chunks; a query it cannot bound (not finite, all
  // zeros, another width) is ranked by the full scan.
  if (m == 0 || dim != width_ || rows < 2 * m || !std::isfinite(na) || !(na > 0)) {
    auto all = Ranked(q);
    all.resize(m);
    return all;
  }

  // The coarse dot of a row is F = sum qn[e] * step[e] with qn = q / mq in float and step[e] the
  // eight-bit step of value x[e] = step[e] * scale + r[e], |r[e]| <= scale / 2. With S = sum |qn[e]|,
  //   |q.x - mq * scale * F| <= mq * scale * S * (1/2 + 127 * (2^-24 + gamma)) (to first order),
  // the 2^-24 for rounding q / mq to float and gamma = (width + 64) * 2^-24 for the float products
  // and sums in any order (each |qn[e] * step[e]| <= 127 * |qn[e]|). Divided by |q| |x| it bounds the
  // cosine; the small factors and the 1e-9 cover what is left over (the double roundings on both
  // sides are of order 1e-13).
  std::vector<float> qn(dim);
  double S = 0;
  for (size_t e = 0; e < dim; e++) {
    qn[e] = static_cast<float>(static_cast<double>(q[e]) / mq);
    S += std::fabs(static_cast<double>(qn[e]));
  }
  const double u = std::ldexp(1.0, -24);
  const double gamma = static_cast<double>(dim + 64) * u * 1.01;
  const double B = S * (1 + 1e-6) * (0.5 + 1e-6 + 127 * (u + gamma));
  const double qa = mq / std::sqrt(na), qb = mq * B / std::sqrt(na) * (1 + 1e-9);
  constexpr double kSlack = 1e-9;
  auto eps = [&](size_t row) { return coarseRatio_[row] * qb + kSlack; };

  std::vector<double> mid(rows);  // the middle of each row's interval
  std::vector<double> lows(rows + loose_.size());
  forBlocks(rows, kRowsPerTask, kValuesPerThread / (kRowsPerTask * dim), [&](size_t lo, size_t hi) {
    float f[kRowsPerTask];
    coarseDots(qn.data(), coarse_.data() + lo * dim, dim, 0, hi - lo, f);
    for (size_t r = lo; r < hi; r++) {
      mid[r] = coarseRatio_[r] * qa * static_cast<double>(f[r - lo]);
      lows[r] = mid[r] - eps(r);
    }
  });
  // The chunks outside the rows are scored exactly now.
  const std::vector<double> qd(q.begin(), q.end());
  std::vector<double> looseSim(loose_.size());
  for (size_t i = 0; i < loose_.size(); i++) {
    const auto& l = loose_[i];
    if (l.len == dim) {
      const float* a = &looseData_[l.offset];
      double dot = 0;
      for (size_t e = 0; e < dim; e++) dot += qd[e] * static_cast<double>(a[e]);
      looseSim[i] = cosineFrom(dot, na, norm2_[l.chunk]);
    }
    lows[rows + i] = std::isnan(looseSim[i]) ? -std::numeric_limits<double>::infinity() : looseSim[i];
  }
  // m chunks have an exact value of at least cut; a chunk whose upper bound is below it is behind all
  // of them, so the best m are among the rest.
  std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(m - 1), lows.end(), std::greater<>());
  const double cut = lows[m - 1];

  std::vector<Hit> hits;
  for (size_t i = 0; i < loose_.size(); i++) {
    if (std::isnan(looseSim[i]) || looseSim[i] >= cut) hits.push_back({loose_[i].chunk, looseSim[i]});
  }
  std::vector<uint32_t> maybe;  // the rows that may make the cut, scored exactly
  for (size_t r = 0; r < rows; r++) {
    if (mid[r] + eps(r) >= cut) maybe.push_back(static_cast<uint32_t>(r));
  }
  std::vector<double> exact(maybe.size());
  scoreRows(qd, na, maybe.size(), kPickedValuesPerThread, [&](size_t i) { return maybe[i]; }, [&](size_t i, double sim) { exact[i] = sim; });
  for (size_t i = 0; i < maybe.size(); i++) hits.push_back({rowChunk_[maybe[i]], exact[i]});
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(std::min(m, hits.size())), hits.end(),
                    Better);
  hits.resize(std::min(m, hits.size()));
  return hits;
}

}  // namespace qelt::retrieve

// ---- the stored form ----

namespace qelt::retrieve {

namespace {

// The file: a fixed head (magic, byte-order mark, version, digest of the rest), then the model,
// the node ids, per chunk its note, length, values digest and sum of squares, the rows' chunks,
// the loose chunks, and the eight-bit rows with their ratios. Numbers are in the machine's order;
// a file written on a machine of the other order is not read.
constexpr char kMagic[8] = {'Q', 'E', 'L', 'T', 'V', 'I', 'D', 'X'};
constexpr uint32_t kByteOrder = 0x01020304;
constexpr uint32_t kVersion = 1;

// A 64-bit digest of bytes: four lanes of eight-byte words, each mixed by multiply and rotate, then
// folded with the length and avalanched. Not cryptographic; it tells changed values apart.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
uint64_t digestBytes(const void* data, size_t n) {
  constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL, P3 = 0x165667B19E3779F9ULL;
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h[4] = {P1 + P2, P2, 0, 0 - P1};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int l = 0; l < 4; l++) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * l, 8);
      h[l] = rotl(h[l] + w * P2, 31) * P1;
    }
  }
  uint64_t acc = rotl(h[0], 1) + rotl(h[1], 7) + rotl(h[2], 12) + rotl(h[3], 18) + n;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc = rotl(acc ^ (rotl(w * P2, 31) * P1), 27) * P1 + P3;
  }
  for (; i < n; i++) acc = rotl(acc ^ (p[i] * P3), 11) * P1;
  acc ^= acc >> 33;
  acc *= P2;
  acc ^= acc >> 29;
  acc *= P3;
  acc ^= acc >> 32;
  return acc;
}

class Writer {
 public:
  template <class T>
  void put(const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  template <class V>
  void putAll(const V& v) {
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(typename V::value_type));
  }
  void putText(std::string_view t) {
    put<uint64_t>(t.size());
    out.append(t);
  }
  std::string out;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
  bool get(T& v) {
    if (in_.size() < sizeof v) return false;
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return true;
  }
  template <class V>
  bool getAll(V& v, uint64_t n) {
    using T = typename V::value_type;
    if (n > in_.size() / sizeof(T)) return false;
    v.resize(static_cast<size_t>(n));
    std::memcpy(v.data(), in_.data(), static_cast<size_t>(n) * sizeof(T));
    in_.remove_prefix(static_cast<size_t>(n) * sizeof(T));
    return true;
  }
  bool getText(std::string& t) {
    uint64_t n = 0;
    if (!get(n) || n > in_.size()) return false;
    t.assign(in_.substr(0, static_cast<size_t>(n)));
    in_.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// The walk stops here when a live row differs from the stored index.
const Error& errDiffers() {
  static const Error e = Error::New("stored vector index differs");
  return e;
}

}  // namespace

size_t VectorIndex::FirstChunkWidth() const {
  std::vector<int64_t> rowOf(note_.size(), -1);
  for (size_t r = 0; r < rowChunk_.size(); r++) rowOf[rowChunk_[r]] = static_cast<int64_t>(r);
  std::vector<uint32_t> looseLen(note_.size(), 0);
  for (const auto& l : loose_) looseLen[l.chunk] = l.len;
  for (size_t c = 0; c < note_.size(); c++) {
    if (c > 0 && note_[c] == note_[c - 1]) continue;  // not the first chunk of its note
    const size_t len = rowOf[c] >= 0 ? width_ : looseLen[c];
    if (len > 0) return len;
  }
  return 0;
}

Status VectorIndex::Save(const std::string& path, std::string_view model) const {
  const size_t chunks = note_.size();
  std::vector<int64_t> rowOf(chunks, -1);
  for (size_t r = 0; r < rowChunk_.size(); r++) rowOf[rowChunk_[r]] = static_cast<int64_t>(r);
  std::vector<const Loose*> looseOf(chunks, nullptr);
  for (const auto& l : loose_) looseOf[l.chunk] = &l;
  Writer w;
  w.putText(model);
  w.put<uint64_t>(ids_.size());
  for (const auto& id : ids_) w.putText(id);
  w.put<uint64_t>(chunks);
  w.put<uint64_t>(width_);
  w.putAll(note_);
  w.putAll(norm2_);
  for (size_t c = 0; c < chunks; c++) {
    const float* v = rowOf[c] >= 0 ? &rows_[static_cast<size_t>(rowOf[c]) * width_] : &looseData_[looseOf[c]->offset];
    const size_t len = rowOf[c] >= 0 ? width_ : looseOf[c]->len;
    w.put<uint64_t>(len);
    w.put<uint64_t>(digestBytes(v, len * sizeof(float)));
  }
  w.put<uint64_t>(rowChunk_.size());
  w.putAll(rowChunk_);
  w.putAll(coarseRatio_);
  w.putAll(coarse_);
  std::string file(kMagic, sizeof kMagic);
  Writer head;
  head.put(kByteOrder);
  head.put(kVersion);
  head.put<uint64_t>(digestBytes(w.out.data(), w.out.size()));
  file += head.out;
  file += w.out;
  return fileutil::WriteFileAtomic(path, file, 0600);
}

Result<std::shared_ptr<const VectorIndex>> VectorIndex::LoadStored(const Context& ctx, index::Store& s,
                                                                  const std::string& path, std::string& model,
                                                                  int& dim) {
  model.clear();
  dim = 0;
  std::shared_ptr<const VectorIndex> none;
  auto file = fileutil::ReadFile(path);
  if (!file || file->size() < sizeof kMagic + 16 || std::memcmp(file->data(), kMagic, sizeof kMagic) != 0) {
    return none;
  }
  Reader head(std::string_view(*file).substr(sizeof kMagic, 16));
  uint32_t order = 0, version = 0;
  uint64_t digest = 0;
  head.get(order);
  head.get(version);
  head.get(digest);
  const std::string_view body = std::string_view(*file).substr(sizeof kMagic + 16);
  if (order != kByteOrder || version != kVersion || digest != digestBytes(body.data(), body.size())) return none;

  auto out = std::make_shared<VectorIndex>();
  Reader r(body);
  std::string storedModel;
  uint64_t nids = 0, chunks = 0, width = 0, rows = 0;
  if (!r.getText(storedModel) || !r.get(nids) || nids > body.size()) return none;
  out->ids_.resize(static_cast<size_t>(nids));
  for (auto& id : out->ids_) {
    if (!r.getText(id)) return none;
  }
  if (!r.get(chunks) || !r.get(width) || !r.getAll(out->note_, chunks) || !r.getAll(out->norm2_, chunks)) return none;
  std::vector<uint64_t> lens(static_cast<size_t>(chunks)), digests(static_cast<size_t>(chunks));
  for (size_t c = 0; c < chunks; c++) {
    if (!r.get(lens[c]) || !r.get(digests[c])) return none;
  }
  if (!r.get(rows) || !r.getAll(out->rowChunk_, rows) || !r.getAll(out->coarseRatio_, rows) ||
      !r.getAll(out->coarse_, rows * width) || !r.done()) {
    return none;
  }
  out->width_ = static_cast<size_t>(width);
  // Where each chunk's values go: its row, or its place among the loose values.
  std::vector<int64_t> rowOf(static_cast<size_t>(chunks), -1);
  for (size_t k = 0; k < out->rowChunk_.size(); k++) {
    const uint32_t c = out->rowChunk_[k];
    if (c >= chunks || rowOf[c] >= 0 || lens[c] != width) return none;
    rowOf[c] = static_cast<int64_t>(k);
  }
  std::vector<size_t> looseAt(static_cast<size_t>(chunks), 0);
  for (size_t c = 0; c < chunks; c++) {
    if (out->note_[c] >= nids || (c > 0 && out->note_[c] < out->note_[c - 1])) return none;
    if (rowOf[c] >= 0) continue;
    looseAt[c] = out->looseData_.size();
    out->loose_.push_back({static_cast<uint32_t>(c), looseAt[c], static_cast<uint32_t>(lens[c])});
    out->looseData_.resize(out->looseData_.size() + static_cast<size_t>(lens[c]));
  }
  out->rows_.resize(static_cast<size_t>(rows * width));

  // Every live row, in the order Build takes them, must be the chunk the file records at its place.
  size_t next = 0;
  Status walked = index::EachLiveVectorContext(
      ctx, s,
      [&](const std::string& m, int d) -> Status {
        model = m;
        dim = d;
        if (m != storedModel) return Fail(errDiffers());
        return Ok();
      },
      [&](std::string_view nodeID, std::string_view blob) -> Status {
        const size_t c = next++;
        if (c >= chunks || out->ids_[out->note_[c]] != nodeID) return Fail(errDiffers());
        const size_t len = blob.size() / sizeof(float);
        if (len != lens[c] || digestBytes(blob.data(), len * sizeof(float)) != digests[c]) return Fail(errDiffers());
        float* into = rowOf[c] >= 0 ? &out->rows_[static_cast<size_t>(rowOf[c]) * out->width_] : &out->looseData_[looseAt[c]];
        std::memcpy(into, blob.data(), len * sizeof(float));
        return Ok();
      });
  if (!walked) {
    if (errors::Is(walked.error(), errDiffers())) return none;
    return Fail(walked.error());
  }
  if (next != chunks) return none;
  return std::shared_ptr<const VectorIndex>(std::move(out));
}

}  // namespace qelt::retrieve
