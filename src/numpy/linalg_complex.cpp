// The complex eigen, SVD and Cholesky paths.
#include "numpy/linalg_complex.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tw::numpy {

namespace {

constexpr double kEps = 2.220446049250313e-16;

Complex cmul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Complex cadd(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
Complex csub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
Complex cconj(Complex a) { return {a.re, -a.im}; }
Complex cscale(double s, Complex a) { return {s * a.re, s * a.im}; }
Complex cdivr(Complex a, double d) { return {a.re / d, a.im / d}; }
double cabs(Complex a) { return std::hypot(a.re, a.im); }

using CVec = std::vector<Complex>;

// Σ conj(x_i) · y_i, added in order.
Complex vdot(const CVec& x, const CVec& y) {
    Complex s{0.0, 0.0};
    for (std::size_t i = 0; i < x.size(); ++i) s = cadd(s, cmul(cconj(x[i]), y[i]));
    return s;
}

double vec_length(const CVec& v) { return std::sqrt(vdot(v, v).re); }

// A 2-norm that survives extreme magnitudes: the largest magnitude times the root of the summed
// squares of the scaled magnitudes.
double scaled_norm(const CVec& x) {
    if (x.empty()) return 0.0;
    double scale = -std::numeric_limits<double>::infinity();
    bool nan = false;
    for (const Complex& z : x) {
        const double m = cabs(z);
        if (std::isnan(m)) nan = true;
        else scale = std::max(scale, m);
    }
    if (nan) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(scale)) return scale;
    const double safe = scale == 0 ? 1.0 : scale;
    double squares = 0.0;
    for (const Complex& z : x) {
        const double r = cabs(z) / safe;
        squares = squares + r * r;
    }
    return scale * std::sqrt(squares);
}

// The vector multiplied by the phase that makes its first largest entry real and positive.
void phase_normalise(CVec& c) {
    std::size_t pivot = 0;
    double best = -1.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const double m = cabs(c[i]);
        if (m > best) {
            best = m;
            pivot = i;
        }
    }
    if (c.empty()) return;
    const Complex factor = cdivr(cconj(c[pivot]), cabs(c[pivot]));
    for (Complex& z : c) z = cmul(z, factor);
}

CVec column_of(const ComplexDense& m, std::size_t j) {
    CVec v(m.rows);
    for (std::size_t r = 0; r < m.rows; ++r) v[r] = m.get(r, j);
    return v;
}

void set_column(ComplexDense& m, std::size_t j, const CVec& v) {
    for (std::size_t r = 0; r < m.rows; ++r) m.set(r, j, v[r]);
}

ComplexDense from_columns(const std::vector<CVec>& cols, std::size_t rows) {
    ComplexDense m;
    m.rows = rows;
    m.cols = cols.size();
    m.data.assign(rows * cols.size(), Complex{});
    for (std::size_t j = 0; j < cols.size(); ++j) set_column(m, j, cols[j]);
    return m;
}

// The complex vector top + 1j · bottom of a real-block eigenvector.
CVec unblock(const std::vector<Complex>& top, const std::vector<Complex>& bottom) {
    CVec c(top.size());
    for (std::size_t i = 0; i < top.size(); ++i) c[i] = cadd(top[i], cmul(Complex{0.0, 1.0}, bottom[i]));
    return c;
}

CVec orthogonalize(const CVec& vector, const std::vector<CVec>& basis) {
    CVec v = vector;
    for (int pass = 0; pass < 2; ++pass)
        for (const CVec& c : basis) {
            const Complex d = vdot(c, v);
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = csub(v[i], cmul(d, c[i]));
        }
    return v;
}

std::vector<CVec> complete_basis(std::vector<CVec> result, std::size_t size, std::size_t count) {
    for (std::size_t seed = 0; seed < size; ++seed) {
        if (result.size() == count) break;
        CVec candidate(size, Complex{});
        candidate[seed] = {1.0, 0.0};
        candidate = orthogonalize(candidate, result);
        const double length = vec_length(candidate);
        if (length > 1e-10) {
            for (Complex& z : candidate) z = cdivr(z, length);
            result.push_back(std::move(candidate));
        }
    }
    return result;
}

std::uint64_t cube(std::uint64_t n) { return saturating_mul(saturating_mul(n, n), n); }

}  // namespace

std::string_view complex_fault_text(ComplexFault f) {
    switch (f) {
        case ComplexFault::NotSpanning: return "eigenvectors did not span the complex space";
        case ComplexFault::MultiplicityMismatch: return "eigenvalue multiplicities did not match matrix size";
        case ComplexFault::SvdNoConvergence: return "SVD did not converge";
        case ComplexFault::EigenNoConvergence: return "Eigenvalues did not converge";
        case ComplexFault::NotPositiveDefinite: return "Matrix is not positive definite";
    }
    return "";
}

DenseMatrix complex_real_block(const ComplexDense& a) {
    const std::size_t m = a.rows, n = a.cols;
    DenseMatrix b = DenseMatrix::zeros(2 * m, 2 * n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const Complex z = a.get(i, j);
            b.set(i, j, z.re);
            b.set(i, n + j, -z.im);
            b.set(m + i, j, z.im);
            b.set(m + i, n + j, z.re);
        }
    return b;
}

ComplexOutcome<ComplexEigh> complex_eigh(const ComplexDense& s, bool upper, bool want_vectors,
                                         const WorkCharge& charge) {
    using Out = std::expected<ComplexEigh, ComplexFault>;
    const std::size_t n = s.rows;
    ComplexDense h;
    h.rows = h.cols = n;
    h.data.assign(n * n, Complex{});
    for (std::size_t row = 0; row < n; ++row) {
        h.set(row, row, {s.get(row, row).re, 0.0});
        for (std::size_t col = 0; col < row; ++col) {
            const Complex entry = upper ? cconj(s.get(col, row)) : s.get(row, col);
            h.set(row, col, entry);
            h.set(col, row, cconj(entry));
        }
    }
    DenseMatrix block = complex_real_block(h);
    for (std::size_t r = 0; r < 2 * n; ++r)
        for (std::size_t c = r + 1; c < 2 * n; ++c) block.set(r, c, block.get(c, r));
    TRY_ASSIGN(e, jacobi_eigen_symmetric(std::move(block), want_vectors, charge));
    ComplexEigh out;
    if (!want_vectors || !e.vectors) {
        for (std::size_t i = 0; i < 2 * n; i += 2) out.values.push_back(e.values[i]);
        return Out(std::move(out));
    }
    TRY_DO(charge(saturating_mul(4, cube(n))));
    const DenseMatrix rv = std::move(*e.vectors);
    std::vector<CVec> chosen;
    for (std::size_t index = 0; index < 2 * n && chosen.size() < n; ++index) {
        CVec candidate(n);
        for (std::size_t i = 0; i < n; ++i) candidate[i] = {rv.get(i, index), rv.get(n + i, index)};
        for (const CVec& p : chosen) {
            const Complex d = vdot(p, candidate);
            for (std::size_t i = 0; i < n; ++i) candidate[i] = csub(candidate[i], cmul(d, p[i]));
        }
        const double length = vec_length(candidate);
        if (length < 1e-8) continue;
        for (Complex& z : candidate) z = cdivr(z, length);
        phase_normalise(candidate);
        chosen.push_back(std::move(candidate));
        out.values.push_back(e.values[index]);
    }
    if (chosen.size() < n) return Out(std::unexpected(ComplexFault::NotSpanning));
    out.vectors = from_columns(chosen, n);
    return Out(std::move(out));
}

ComplexOutcome<ComplexEig> complex_eig(const ComplexDense& s, const WorkCharge& charge) {
    using Out = std::expected<ComplexEig, ComplexFault>;
    const std::size_t n = s.rows;
    ComplexEig out;
    out.vectors.rows = n;
    if (n == 0) return Out(std::move(out));
    TRY_ASSIGN(r, general_eigen(complex_real_block(s), true, charge));
    if (!r) return Out(std::unexpected(ComplexFault::EigenNoConvergence));
    TRY_DO(charge(saturating_mul(16, cube(n))));
    const std::vector<Complex>& rv = r->values;
    const ComplexMatrix& rV = *r->vectors;
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t index = 0; index < rv.size(); ++index) {
        const Complex value = rv[index];
        bool joined = false;
        for (auto& g : groups)
            if (cabs(csub(value, rv[g[0]])) < 1e-7 * (1 + cabs(value))) {
                g.push_back(index);
                joined = true;
                break;
            }
        if (!joined) groups.push_back({index});
    }
    std::vector<CVec> recorded;
    for (const auto& g : groups) {
        const Complex value = rv[g[0]];
        std::vector<CVec> candidates;
        for (std::size_t index : g) {
            CVec top(n), bottom(n);
            for (std::size_t i = 0; i < n; ++i) {
                top[i] = rV[i][index];
                bottom[i] = rV[n + i][index];
            }
            CVec c = unblock(top, bottom);
            const double length = vec_length(c);
            if (length > 1e-8) {
                for (Complex& z : c) z = cdivr(z, length);
                candidates.push_back(std::move(c));
            }
        }
        const bool real_value = std::fabs(value.im) < 1e-8;
        const std::size_t count = real_value ? g.size() / 2 : candidates.size();
        std::vector<CVec> accepted;
        for (const CVec& c : candidates) {
            if (accepted.size() == count) break;
            bool independent = true;
            for (const CVec& p : accepted)
                if (!(cabs(vdot(p, c)) < 1 - 1e-7)) independent = false;
            if (independent) accepted.push_back(c);
        }
        if (accepted.empty() && count > 0) return Out(std::unexpected(ComplexFault::NotSpanning));
        if (real_value)
            while (!accepted.empty() && accepted.size() < count) accepted.push_back(accepted.back());
        for (CVec& c : accepted) {
            phase_normalise(c);
            recorded.push_back(std::move(c));
            out.values.push_back(value);
        }
    }
    if (recorded.empty()) return Out(std::unexpected(ComplexFault::NotSpanning));
    if (recorded.size() != n) return Out(std::unexpected(ComplexFault::MultiplicityMismatch));
    out.vectors = from_columns(recorded, n);
    return Out(std::move(out));
}

ComplexOutcome<ComplexSvd> complex_svd(const ComplexDense& a, bool full_matrices, bool compute_uv,
                                       const WorkCharge& charge) {
    using Out = std::expected<ComplexSvd, ComplexFault>;
    const std::size_t rows = a.rows, cols = a.cols, count = std::min(rows, cols);
    ComplexDense columns = a;
    ComplexDense right;
    right.rows = right.cols = cols;
    right.data.assign(cols * cols, Complex{});
    for (std::size_t i = 0; i < cols; ++i) right.set(i, i, {1.0, 0.0});
    const double rank_floor = scaled_norm(a.data) * double(std::max(rows, cols)) * kEps;
    const std::size_t limit = 20 * cols;
    // A pair costs two scaled norms and a complex rotation of both columns of W and V: four units
    // per element of rows + cols (complex arithmetic and hypot are several float operations).
    const std::uint64_t sweep_cost =
        saturating_mul(saturating_mul(cols, cols), saturating_mul(4, std::max<std::uint64_t>(rows + cols, 1)));
    // A matrix without columns has nothing to rotate: it has converged (it yields empty factors).
    bool settled = cols == 0;
    for (std::size_t sweep = 0; sweep < limit; ++sweep) {
        TRY_DO(charge(sweep_cost));
        bool changed = false;
        for (std::size_t first = 0; first < cols; ++first)
            for (std::size_t second = first + 1; second < cols; ++second) {
                const CVec x = column_of(columns, first), y = column_of(columns, second);
                const double lx = scaled_norm(x), ly = scaled_norm(y);
                if (lx <= rank_floor || ly <= rank_floor) continue;
                CVec xs = x, ys = y;
                for (Complex& z : xs) z = cdivr(z, lx);
                for (Complex& z : ys) z = cdivr(z, ly);
                const Complex cosine = vdot(xs, ys);
                if (cabs(cosine) <= 1e-14) continue;
                const double sc = std::max(lx, ly);
                const double px = lx / sc, py = ly / sc;
                const double overlap = cabs(cosine) * px * py;
                if (overlap == 0) continue;
                const double difference = (py - px) * (py + px);
                const double half = difference / 2;
                const double tangent =
                    ((difference >= 0 ? 1.0 : -1.0) * overlap) / (std::fabs(half) + std::sqrt(half * half + overlap * overlap));
                if (tangent == 0) continue;
                changed = true;
                const double c = 1 / std::sqrt(1 + tangent * tangent);
                const double s = tangent * c;
                const Complex phase = cdivr(cconj(cosine), cabs(cosine));
                const Complex sp = cscale(s, phase), cp = cscale(c, phase);
                for (std::size_t r = 0; r < rows; ++r) {
                    columns.set(r, first, csub(cscale(c, x[r]), cmul(sp, y[r])));
                    columns.set(r, second, cadd(cscale(s, x[r]), cmul(cp, y[r])));
                }
                const CVec rx = column_of(right, first), ry = column_of(right, second);
                for (std::size_t r = 0; r < cols; ++r) {
                    right.set(r, first, csub(cscale(c, rx[r]), cmul(sp, ry[r])));
                    right.set(r, second, cadd(cscale(s, rx[r]), cmul(cp, ry[r])));
                }
            }
        if (!changed) {
            settled = true;
            break;
        }
    }
    if (!settled) return Out(std::unexpected(ComplexFault::SvdNoConvergence));
    std::vector<double> lengths(cols);
    for (std::size_t i = 0; i < cols; ++i) lengths[i] = scaled_norm(column_of(columns, i));
    std::vector<std::size_t> order(cols);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
        const double x = lengths[p], y = lengths[q];
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return x > y;
    });
    ComplexSvd out;
    for (std::size_t i = 0; i < count; ++i) out.singular_values.push_back(lengths[order[i]]);
    if (!compute_uv) return Out(std::move(out));
    std::vector<CVec> left;
    const double tolerance = (count ? out.singular_values[0] : 0.0) * double(std::max(rows, cols)) * kEps;
    for (std::size_t index = 0; index < count; ++index) {
        const double value = out.singular_values[index];
        if (value > tolerance) {
            CVec u = column_of(columns, order[index]);
            for (Complex& z : u) z = cdivr(z, value);
            left.push_back(std::move(u));
        } else {
            left = complete_basis(std::move(left), rows, left.size() + 1);
        }
    }
    if (full_matrices) left = complete_basis(std::move(left), rows, rows);
    const std::size_t u_cols = full_matrices ? rows : count;
    if (left.size() != u_cols) return Out(std::unexpected(ComplexFault::SvdNoConvergence));
    out.u = from_columns(left, rows);
    const std::size_t r = full_matrices ? cols : count;
    ComplexDense vh;
    vh.rows = r;
    vh.cols = cols;
    vh.data.assign(r * cols, Complex{});
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < cols; ++j) vh.set(i, j, cconj(right.get(j, order[i])));
    out.vh = std::move(vh);
    return Out(std::move(out));
}

std::expected<ComplexDense, ComplexFault> complex_cholesky(const ComplexDense& s) {
    const std::size_t n = s.rows;
    ComplexDense lower;
    lower.rows = lower.cols = n;
    lower.data.assign(n * n, Complex{});
    for (std::size_t row = 0; row < n; ++row)
        for (std::size_t col = 0; col <= row; ++col) {
            Complex value = s.get(row, col);
            for (std::size_t k = 0; k < col; ++k) value = csub(value, cmul(lower.get(row, k), cconj(lower.get(col, k))));
            if (row == col) {
                // Only a finite positive real part passes: a NaN or an infinity fails as on the real path.
                if (!(std::isfinite(value.re) && value.re > 0))
                    return std::unexpected(ComplexFault::NotPositiveDefinite);
                lower.set(row, col, {std::sqrt(value.re), 0.0});
            } else {
                lower.set(row, col, complex_divide(value, lower.get(col, col)));
            }
        }
    return lower;
}

}  // namespace tw::numpy
