#include "retrieve/vector_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qelt::retrieve {

namespace {

constexpr size_t kValuesPerThread = size_t{1} << 21;  // below this a scan stays on one thread
constexpr size_t kMaxThreads = 8;
constexpr size_t kPanelsPerTask = 16;
constexpr size_t kSlotsPerTask = 256;
constexpr size_t P = VectorIndex::kPanel;

// Runs fn(lo, hi) for each block of `block` indexes in [0, n) (the last may be shorter), on the calling thread and up to kMaxThreads - 1
// more, each taking the next block as it gets free: on a busy machine a thread that is descheduled
// holds up one block, not a fixed share. Each thread gets at least minBlocksPerThread blocks' worth.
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

// The eight dot products of one panel: lane t sums q[e] * value e of chunk t, in element order.
void panelDots(const double* q, const float* p, size_t dim, double out[P]) {
#if defined(__SSE2__)
  __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(), a3 = _mm_setzero_pd();
  for (size_t e = 0; e < dim; e++, p += P) {
    const __m128d x = _mm_set1_pd(q[e]);
    const __m128 lo = _mm_loadu_ps(p);
    const __m128 hi = _mm_loadu_ps(p + 4);
    a0 = _mm_add_pd(a0, _mm_mul_pd(x, _mm_cvtps_pd(lo)));
    a1 = _mm_add_pd(a1, _mm_mul_pd(x, _mm_cvtps_pd(_mm_movehl_ps(lo, lo))));
    a2 = _mm_add_pd(a2, _mm_mul_pd(x, _mm_cvtps_pd(hi)));
    a3 = _mm_add_pd(a3, _mm_mul_pd(x, _mm_cvtps_pd(_mm_movehl_ps(hi, hi))));
  }
  _mm_storeu_pd(out, a0);
  _mm_storeu_pd(out + 2, a1);
  _mm_storeu_pd(out + 4, a2);
  _mm_storeu_pd(out + 6, a3);
#else
  double s[P] = {};
  for (size_t e = 0; e < dim; e++, p += P) {
    for (size_t t = 0; t < P; t++) s[t] += q[e] * static_cast<double>(p[t]);
  }
  for (size_t t = 0; t < P; t++) out[t] = s[t];
#endif
}

#if defined(__x86_64__)
// Two panels at once in four-wide registers. A product of two float values is exact in double, so
// the fused multiply-add rounds once exactly where a multiply then an add does: the sums stay
// Cosine's to the last bit.
__attribute__((target("avx2,fma"))) void panelPairAvx2(const double* q, const float* pa, const float* pb, size_t dim,
                                                         double* outA, double* outB) {
  __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd();
  for (size_t e = 0; e < dim; e++, pa += P, pb += P) {
    const __m256d x = _mm256_broadcast_sd(q + e);
    const __m256 va = _mm256_loadu_ps(pa);
    const __m256 vb = _mm256_loadu_ps(pb);
    a0 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_castps256_ps128(va)), a0);
    a1 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_extractf128_ps(va, 1)), a1);
    b0 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_castps256_ps128(vb)), b0);
    b1 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_extractf128_ps(vb, 1)), b1);
  }
  _mm256_storeu_pd(outA, a0);
  _mm256_storeu_pd(outA + 4, a1);
  _mm256_storeu_pd(outB, b0);
  _mm256_storeu_pd(outB + 4, b1);
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

// The dot products of `count` panels: out[i * P + t] for lane t of panels[i].
void panelsDots(const double* q, const float* const* panels, size_t count, size_t dim, double* out) {
  size_t i = 0;
#if defined(__x86_64__)
  if (haveAvx2()) {
    for (; i + 2 <= count; i += 2) panelPairAvx2(q, panels[i], panels[i + 1], dim, out + i * P, out + (i + 1) * P);
  }
#endif
  for (; i < count; i++) panelDots(q, panels[i], dim, out + i * P);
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
  std::vector<std::pair<uint32_t, const std::vector<float>*>> pending;  // chunks waiting for a full panel
  auto flush = [&](bool all) {
    while (pending.size() >= P || (all && !pending.empty())) {
      if (pending.size() >= P) {
        const size_t base = out->panelData_.size();
        out->panelData_.resize(base + width * P);
        for (size_t t = 0; t < P; t++) {
          out->panelChunks_.push_back(pending[t].first);
          const auto& v = *pending[t].second;
          for (size_t e = 0; e < width; e++) out->panelData_[base + e * P + t] = v[e];
        }
        pending.erase(pending.begin(), pending.begin() + P);
      } else {
        for (auto& [chunk, v] : pending) {
          out->loose_.push_back({chunk, out->looseData_.size(), static_cast<uint32_t>(v->size())});
          out->looseData_.insert(out->looseData_.end(), v->begin(), v->end());
        }
        pending.clear();
      }
    }
  };
  for (size_t n = 0; n < out->ids_.size(); n++) {
    auto& chunks = vecs.find(out->ids_[n])->second;
    for (auto& c : chunks) {
      const auto chunk = static_cast<uint32_t>(out->note_.size());
      out->note_.push_back(static_cast<uint32_t>(n));
      out->norm2_.push_back(sumSquares(c.data(), c.size()));
      if (c.size() == width && allFinite(c)) {  // a value that is not finite has no bound: scored exactly
        pending.emplace_back(chunk, &c);
      } else {
        out->loose_.push_back({chunk, out->looseData_.size(), static_cast<uint32_t>(c.size())});
        out->looseData_.insert(out->looseData_.end(), c.begin(), c.end());
      }
    }
    flush(false);
    if (pending.empty()) std::vector<std::vector<float>>().swap(chunks);  // its values are copied
  }
  flush(true);

  const size_t slots = out->panelChunks_.size();
  out->coarse_.resize(slots * width);
  out->coarseRatio_.resize(slots);
  for (size_t slot = 0; slot < slots; slot++) {
    const float* v = &out->panelData_[slot / P * width * P + slot % P];
    double top = 0;
    for (size_t e = 0; e < width; e++) top = std::max(top, std::fabs(static_cast<double>(v[e * P])));
    const double scale = top / 127;
    const double norm2 = out->norm2_[out->panelChunks_[slot]];
    out->coarseRatio_[slot] = top > 0 && norm2 > 0 ? scale / std::sqrt(norm2) : 0;
    int8_t* row = &out->coarse_[slot * width];
    for (size_t e = 0; e < width; e++) {
      row[e] = top > 0 ? static_cast<int8_t>(std::lround(static_cast<double>(v[e * P]) / scale)) : 0;
    }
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

  const size_t panels = panelChunks_.size() / P;
  forBlocks(panels, kPanelsPerTask, kValuesPerThread / (kPanelsPerTask * P * dim), [&](size_t lo, size_t hi) {
    const float* ps[kPanelsPerTask];
    double dots[kPanelsPerTask * P];
    for (size_t p = lo; p < hi; p++) ps[p - lo] = &panelData_[p * dim * P];
    panelsDots(qd.data(), ps, hi - lo, dim, dots);
    for (size_t i = 0; i < (hi - lo) * P; i++) {
      const uint32_t chunk = panelChunks_[lo * P + i];
      sims[chunk] = cosineFrom(dots[i], na, norm2_[chunk]);
    }
  });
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
  const size_t slots = panelChunks_.size();
  // The coarse pass pays when it can rule out most chunks; a query it cannot bound (not finite, all
  // zeros, another width) is ranked by the full scan.
  if (m == 0 || dim != width_ || slots < 2 * m || !std::isfinite(na) || !(na > 0)) {
    auto all = Ranked(q);
    all.resize(m);
    return all;
  }

  // The coarse dot of slot s is F = sum qn[e] * row[e] with qn = q / mq in float and row[e] the
  // step of value x[e] = row[e] * scale + r[e], |r[e]| <= scale / 2. Then, with S = sum |qn[e]|,
  //   |q.x - mq * scale * F| <= mq * scale * S * (1/2 + 127 * (2^-24 + gamma)) (to first order),
  // the 2^-24 for rounding q / mq to float and gamma = (width + 64) * 2^-24 for the float products
  // and sums in any order (each |qn[e] * row[e]| <= 127 * |qn[e]|). Divided by |q| |x| it bounds the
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

  std::vector<float> coarse(slots);
  forBlocks(slots, kSlotsPerTask, kValuesPerThread / (kSlotsPerTask * dim), [&](size_t lo, size_t hi) {
    coarseDots(qn.data(), coarse_.data(), dim, lo, hi, coarse.data());
  });
  // Every chunk's lower and upper bound; the chunks outside the panels are scored exactly now.
  std::vector<double> low(n), high(n);
  for (size_t slot = 0; slot < slots; slot++) {
    const double r = coarseRatio_[slot];
    const double mid = r * qa * static_cast<double>(coarse[slot]), eps = r * qb + kSlack;
    low[panelChunks_[slot]] = mid - eps;
    high[panelChunks_[slot]] = mid + eps;
  }
  std::vector<Hit> hits;
  const std::vector<double> qd(q.begin(), q.end());
  std::vector<double> looseSim(loose_.size());
  for (size_t i = 0; i < loose_.size(); i++) {
    const auto& l = loose_[i];
    double& sim = looseSim[i];
    if (l.len == dim) {
      const float* a = &looseData_[l.offset];
      double dot = 0;
      for (size_t e = 0; e < dim; e++) dot += qd[e] * static_cast<double>(a[e]);
      sim = cosineFrom(dot, na, norm2_[l.chunk]);
    }
    const bool nan = std::isnan(sim);
    low[l.chunk] = nan ? -std::numeric_limits<double>::infinity() : sim;
    high[l.chunk] = nan ? std::numeric_limits<double>::infinity() : sim;
  }
  // m chunks have an exact value of at least cut; a chunk whose upper bound is below it is behind all
  // of them, so the best m are among the rest.
  std::vector<double> lows = low;
  std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(m - 1), lows.end(), std::greater<>());
  const double cut = lows[m - 1];

  for (size_t i = 0; i < loose_.size(); i++) {
    if (high[loose_[i].chunk] >= cut) hits.push_back({loose_[i].chunk, looseSim[i]});
  }
  std::vector<uint32_t> panels;  // the panels holding a chunk that may make the cut, scored exactly
  for (size_t p = 0; p < slots / P; p++) {
    for (size_t l = 0; l < P; l++) {
      if (high[panelChunks_[p * P + l]] >= cut) {
        panels.push_back(static_cast<uint32_t>(p));
        break;
      }
    }
  }
  std::vector<double> exact(panels.size() * P);
  forBlocks(panels.size(), kPanelsPerTask, kValuesPerThread / (kPanelsPerTask * P * dim), [&](size_t lo, size_t hi) {
    const float* ps[kPanelsPerTask];
    for (size_t i = lo; i < hi; i++) ps[i - lo] = &panelData_[panels[i] * dim * P];
    panelsDots(qd.data(), ps, hi - lo, dim, &exact[lo * P]);
    for (size_t i = lo; i < hi; i++) {
      for (size_t l = 0; l < P; l++) exact[i * P + l] = cosineFrom(exact[i * P + l], na, norm2_[panelChunks_[panels[i] * P + l]]);
    }
  });
  for (size_t i = 0; i < panels.size(); i++) {
    for (size_t l = 0; l < P; l++) hits.push_back({panelChunks_[panels[i] * P + l], exact[i * P + l]});
  }
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(std::min(m, hits.size())), hits.end(),
                    Better);
  hits.resize(std::min(m, hits.size()));
  return hits;
}

}  // namespace qelt::retrieve
