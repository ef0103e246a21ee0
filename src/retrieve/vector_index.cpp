#include "retrieve/vector_index.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/parallel_for.h"

namespace qelt::retrieve {

namespace {

constexpr size_t kValuesPerThread = size_t{1} << 21;  // below this a scan stays on one thread
constexpr int kMaxThreads = 8;
constexpr size_t kPanelsPerTask = 16;
constexpr size_t P = VectorIndex::kPanel;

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

}  // namespace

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
      if (c.size() == width) {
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
  auto task = [&](size_t t) {
    const size_t lo = t * kPanelsPerTask, hi = std::min(panels, lo + kPanelsPerTask);
    double dots[P];
    for (size_t p = lo; p < hi; p++) {
      panelDots(qd.data(), &panelData_[p * dim * P], dim, dots);
      for (size_t l = 0; l < P; l++) {
        const uint32_t chunk = panelChunks_[p * P + l];
        sims[chunk] = cosineFrom(dots[l], na, norm2_[chunk]);
      }
    }
  };
  const size_t tasks = (panels + kPanelsPerTask - 1) / kPanelsPerTask;
  const size_t perThread = std::max<size_t>(1, kValuesPerThread / (kPanelsPerTask * P * dim));
  const int workers = std::min<int>(kMaxThreads, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  index::ParallelFor(tasks, workers, perThread, task);
  return sims;
}

}  // namespace qelt::retrieve
