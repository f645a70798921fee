// Internal to the FFT engine: the radix butterflies and one Stockham
// auto-sort stage over split (real array, imaginary array) data.
//
// A stage of radix R with stride s works on a sub-transform length l = R m
// (s l = n): for p < m, q < s it reads a_j = x[q + s (p + j m)], forms the
// length-R DFT, multiplies output k by w^(p k) with w = e^(-+2 pi i / l) and
// writes y[q + s (R p + k)]. Running the stages for the radices of n in turn
// (s growing, l shrinking) leaves the transform in natural order.
//
// The butterflies are templates over the element type so that the same code
// serves double scalars, float scalars and float vectors.
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

namespace vx::fft_detail {

// Element type: T itself for scalars, the lane type for vector types.
template <class T>
struct elem {
    using type = T;
};
template <class T>
    requires requires(T t) { t[0]; }
struct elem<T> {
    using type = std::remove_cvref_t<decltype(std::declval<T>()[0])>;
};
template <class T>
using elem_t = typename elem<T>::type;

#define VX_FFT_INLINE inline __attribute__((always_inline))

// (r, i) *= sign * i, where sign is -1 for the forward transform.
template <bool Fwd, class T>
VX_FFT_INLINE void rot_quarter(T& r, T& i) {
    const T t = r;
    if (Fwd) {
        r = i;
        i = -t;
    } else {
        r = -i;
        i = t;
    }
}

// (r, i) *= e^(-+ i pi / 4), or with Cube its cube: the eighth roots the
// radix-8 butterfly needs beyond the quarter turns.
template <bool Fwd, bool Cube, class T>
VX_FFT_INLINE void rot_eighth(T& r, T& i) {
    using E = elem_t<T>;
    const E h = E(0.70710678118654752440);
    const T a = r, b = i;
    // Forward: (a + ib)(1 - i) h; inverse: (a + ib)(1 + i) h; a cube is the
    // other direction's root turned by half.
    if (Fwd != Cube) {
        r = (a + b) * h;
        i = (b - a) * h;
    } else {
        r = (a - b) * h;
        i = (a + b) * h;
    }
    if (Cube) {
        r = -r;
        i = -i;
    }
}

template <int R, bool Fwd, class T>
VX_FFT_INLINE void butterfly(T* ar, T* ai);

// (r, i) *= e^(-+ i pi J / 16), J = 1 .. 15.
template <bool Fwd, int J, class T>
VX_FFT_INLINE void rot_thirtysecond(T& r, T& i) {
    using E = elem_t<T>;
    if constexpr (J == 4) {
        rot_eighth<Fwd, false>(r, i);
    } else if constexpr (J == 8) {
        rot_quarter<Fwd>(r, i);
    } else if constexpr (J == 12) {
        rot_eighth<Fwd, true>(r, i);
    } else {
        // cos(pi j / 16) for j = 0 .. 8.
        constexpr double c[9] = {1.0,
                                 0.98078528040323044913,
                                 0.92387953251128675613,
                                 0.83146961230254523708,
                                 0.70710678118654752440,
                                 0.55557023301960222474,
                                 0.38268343236508977173,
                                 0.19509032201612826785,
                                 0.0};
        const E wr = E(J <= 8 ? c[J] : -c[16 - J]);
        const E sn = E(J <= 8 ? c[8 - J] : c[J - 8]);
        const T t = r;
        if (Fwd) {
            r = t * wr + i * sn;
            i = i * wr - t * sn;
        } else {
            r = t * wr - i * sn;
            i = i * wr + t * sn;
        }
    }
}

// (r, i) *= e^(-+2 pi i E / 16) for the exponents radix 16 needs.
template <bool Fwd, int E16, class T>
VX_FFT_INLINE void rot_sixteenth(T& r, T& i) {
    static_assert(E16 == 1 || E16 == 2 || E16 == 3 || E16 == 4 || E16 == 6 || E16 == 9);
    if constexpr (E16 < 8) {
        rot_thirtysecond<Fwd, 2 * E16>(r, i);
    } else {  // w16^9 = -w16
        rot_thirtysecond<Fwd, 2>(r, i);
        r = -r;
        i = -i;
    }
}

// The second half of a two-factor DFT (A x B): for each k1 < A, the length-B
// DFT over u[0..B)[k1], its output k2 stored at a[Out(k1, k2)].
template <int A, int B, bool Fwd, class Out, class T>
VX_FFT_INLINE void inner_dfts(T (&ur)[B][A], T (&ui)[B][A], T* ar, T* ai, Out out) {
    #pragma GCC unroll 5
    for (int k1 = 0; k1 < A; ++k1) {
        T vr[B], vi[B];
        #pragma GCC unroll 5
        for (int j2 = 0; j2 < B; ++j2) {
            vr[j2] = ur[j2][k1];
            vi[j2] = ui[j2][k1];
        }
        butterfly<B, Fwd>(vr, vi);
        #pragma GCC unroll 5
        for (int k2 = 0; k2 < B; ++k2) {
            ar[out(k1, k2)] = vr[k2];
            ai[out(k1, k2)] = vi[k2];
        }
    }
}

// Radix 16 as 4 x 4: length-4 DFTs over a[4 j1 + j2] for each j2, products
// with w16^(j2 k1), then length-4 DFTs over j2 giving output k1 + 4 k2.
template <bool Fwd, class T>
VX_FFT_INLINE void butterfly16(T* ar, T* ai) {
    T ur[4][4], ui[4][4];  // [j2][k1]
    #pragma GCC unroll 4
    for (int j2 = 0; j2 < 4; ++j2) {
        #pragma GCC unroll 4
        for (int j1 = 0; j1 < 4; ++j1) {
            ur[j2][j1] = ar[4 * j1 + j2];
            ui[j2][j1] = ai[4 * j1 + j2];
        }
        butterfly<4, Fwd>(ur[j2], ui[j2]);
    }
    rot_sixteenth<Fwd, 1>(ur[1][1], ui[1][1]);
    rot_sixteenth<Fwd, 2>(ur[1][2], ui[1][2]);
    rot_sixteenth<Fwd, 3>(ur[1][3], ui[1][3]);
    rot_sixteenth<Fwd, 2>(ur[2][1], ui[2][1]);
    rot_sixteenth<Fwd, 4>(ur[2][2], ui[2][2]);
    rot_sixteenth<Fwd, 6>(ur[2][3], ui[2][3]);
    rot_sixteenth<Fwd, 3>(ur[3][1], ui[3][1]);
    rot_sixteenth<Fwd, 6>(ur[3][2], ui[3][2]);
    rot_sixteenth<Fwd, 9>(ur[3][3], ui[3][3]);
    inner_dfts<4, 4, Fwd>(ur, ui, ar, ai, [](int k1, int k2) { return k1 + 4 * k2; });
}

// Radix 15 as 3 x 5 without twiddles (prime-factor mapping): length-3 DFTs
// over a[(5 j1 + 3 j2) mod 15] for each j2, then length-5 DFTs over j2 for
// each k1, whose output k2 is bin k with k = k1 mod 3, k = k2 mod 5.
template <bool Fwd, class T>
VX_FFT_INLINE void butterfly15(T* ar, T* ai) {
    T ur[5][3], ui[5][3];  // [j2][k1]
    #pragma GCC unroll 5
    for (int j2 = 0; j2 < 5; ++j2) {
        #pragma GCC unroll 3
        for (int j1 = 0; j1 < 3; ++j1) {
            ur[j2][j1] = ar[(5 * j1 + 3 * j2) % 15];
            ui[j2][j1] = ai[(5 * j1 + 3 * j2) % 15];
        }
        butterfly<3, Fwd>(ur[j2], ui[j2]);
    }
    // bin k = (10 k1 + 6 k2) mod 15 is k1 mod 3 and k2 mod 5
    inner_dfts<3, 5, Fwd>(ur, ui, ar, ai, [](int k1, int k2) { return (10 * k1 + 6 * k2) % 15; });
}

// v[j] *= w32^j for j = J .. 15.
template <bool Fwd, int J, class T>
VX_FFT_INLINE void rot_from(T* vr, T* vi) {
    rot_thirtysecond<Fwd, J>(vr[J], vi[J]);
    if constexpr (J < 15) rot_from<Fwd, J + 1>(vr, vi);
}

// v[j] *= w^j for j = 1 .. H-1, w the (2H)-th root of unity.
template <int H, bool Fwd, class T>
VX_FFT_INLINE void rot_odd_inputs(T* vr, T* vi) {
    if constexpr (H == 4) {
        rot_eighth<Fwd, false>(vr[1], vi[1]);
        rot_quarter<Fwd>(vr[2], vi[2]);
        rot_eighth<Fwd, true>(vr[3], vi[3]);
    } else {
        static_assert(H == 16);
        rot_from<Fwd, 1>(vr, vi);
    }
}

// Radix 2H as 2 x H: sums and differences of a[j], a[j + H]; the sums give
// the even outputs, the differences turned by w^j the odd ones.
template <int H, bool Fwd, class T>
VX_FFT_INLINE void butterfly_halves(T* ar, T* ai) {
    T ur[H], ui[H], vr[H], vi[H];
    #pragma GCC unroll 16
    for (int j = 0; j < H; ++j) {
        ur[j] = ar[j] + ar[j + H];
        ui[j] = ai[j] + ai[j + H];
        vr[j] = ar[j] - ar[j + H];
        vi[j] = ai[j] - ai[j + H];
    }
    rot_odd_inputs<H, Fwd>(vr, vi);
    butterfly<H, Fwd>(ur, ui);
    butterfly<H, Fwd>(vr, vi);
    #pragma GCC unroll 16
    for (int k = 0; k < H; ++k) {
        ar[2 * k] = ur[k];
        ai[2 * k] = ui[k];
        ar[2 * k + 1] = vr[k];
        ai[2 * k + 1] = vi[k];
    }
}

// In place: a[0..R) becomes its length-R DFT (kernel e^(-+2 pi i jk/R)).
template <int R, bool Fwd, class T>
VX_FFT_INLINE void butterfly(T* ar, T* ai) {
    if constexpr (R == 32) {
        butterfly_halves<16, Fwd>(ar, ai);
    } else if constexpr (R == 16) {
        butterfly16<Fwd>(ar, ai);
    } else if constexpr (R == 15) {
        butterfly15<Fwd>(ar, ai);
    } else if constexpr (R == 8) {
        butterfly_halves<4, Fwd>(ar, ai);
    } else if constexpr (R == 2) {
        const T r0 = ar[0] + ar[1], i0 = ai[0] + ai[1];
        ar[1] = ar[0] - ar[1];
        ai[1] = ai[0] - ai[1];
        ar[0] = r0;
        ai[0] = i0;
    } else if constexpr (R == 3) {
        using E = elem_t<T>;
        const E h = E(0.5), c = E(0.86602540378443864676);
        const T tr = ar[1] + ar[2], ti = ai[1] + ai[2];
        T dr = (ar[1] - ar[2]) * c, di = (ai[1] - ai[2]) * c;
        rot_quarter<Fwd>(dr, di);
        const T mr = ar[0] - tr * h, mi = ai[0] - ti * h;
        ar[0] = ar[0] + tr;
        ai[0] = ai[0] + ti;
        ar[1] = mr + dr;
        ai[1] = mi + di;
        ar[2] = mr - dr;
        ai[2] = mi - di;
    } else if constexpr (R == 4) {
        const T t0r = ar[0] + ar[2], t0i = ai[0] + ai[2];
        const T t1r = ar[0] - ar[2], t1i = ai[0] - ai[2];
        const T t2r = ar[1] + ar[3], t2i = ai[1] + ai[3];
        T t3r = ar[1] - ar[3], t3i = ai[1] - ai[3];
        rot_quarter<Fwd>(t3r, t3i);
        ar[0] = t0r + t2r;
        ai[0] = t0i + t2i;
        ar[2] = t0r - t2r;
        ai[2] = t0i - t2i;
        ar[1] = t1r + t3r;
        ai[1] = t1i + t3i;
        ar[3] = t1r - t3r;
        ai[3] = t1i - t3i;
    } else if constexpr (R == 5) {
        using E = elem_t<T>;
        const E c1 = E(0.30901699437494742410), c2 = E(-0.80901699437494742410);
        const E s1 = E(0.95105651629515357212), s2 = E(0.58778525229247312917);
        const T b1r = ar[1] + ar[4], b1i = ai[1] + ai[4];
        const T b2r = ar[2] + ar[3], b2i = ai[2] + ai[3];
        const T d1r = ar[1] - ar[4], d1i = ai[1] - ai[4];
        const T d2r = ar[2] - ar[3], d2i = ai[2] - ai[3];
        const T m1r = ar[0] + b1r * c1 + b2r * c2, m1i = ai[0] + b1i * c1 + b2i * c2;
        const T m2r = ar[0] + b1r * c2 + b2r * c1, m2i = ai[0] + b1i * c2 + b2i * c1;
        T e1r = d1r * s1 + d2r * s2, e1i = d1i * s1 + d2i * s2;
        T e2r = d1r * s2 - d2r * s1, e2i = d1i * s2 - d2i * s1;
        rot_quarter<Fwd>(e1r, e1i);
        rot_quarter<Fwd>(e2r, e2i);
        ar[0] = ar[0] + b1r + b2r;
        ai[0] = ai[0] + b1i + b2i;
        ar[1] = m1r + e1r;
        ai[1] = m1i + e1i;
        ar[4] = m1r - e1r;
        ai[4] = m1i - e1i;
        ar[2] = m2r + e2r;
        ai[2] = m2i + e2i;
        ar[3] = m2r - e2r;
        ai[3] = m2i - e2i;
    }
}

// Rows a and b (N lanes each) exchange their off-diagonal D x D blocks.
template <int D, class V, int... C>
VX_FFT_INLINE void swap_blocks(V& a, V& b, std::integer_sequence<int, C...>) {
    constexpr int N = sizeof...(C);
    const V lo = __builtin_shufflevector(a, b, ((C & D) ? C - D + N : C)...);
    const V hi = __builtin_shufflevector(a, b, ((C & D) ? C + N : C + D)...);
    a = lo;
    b = hi;
}

// Transposes the N x N matrix held in r[0..N), r[i] being row i.
template <int N, class V, int D = N / 2>
VX_FFT_INLINE void transpose(V* r) {
    #pragma GCC unroll 16
    for (int i = 0; i < N; ++i)
        if ((i & D) == 0) swap_blocks<D>(r[i], r[i + D], std::make_integer_sequence<int, N>());
    if constexpr (D > 1) transpose<N, V, D / 2>(r);
}

// (r, i) *= (wr, wi).
template <class T, class W>
VX_FFT_INLINE void twiddle(T& r, T& i, const W& wr, const W& wi) {
    const T t = r * wr - i * wi;
    i = r * wi + i * wr;
    r = t;
}

// One stage for p in [p0, p1), all q, on scalar elements. Twiddles for
// output k >= 1 of group p sit at tw[(k - 1) m + p].
template <int R, bool Fwd, class T>
VX_FFT_INLINE void stage_scalar(const T* xr, const T* xi, T* yr, T* yi, uint64_t s, uint64_t m,
                                const T* twr, const T* twi, uint64_t p0, uint64_t p1) {
    for (uint64_t p = p0; p < p1; ++p) {
        for (uint64_t q = 0; q < s; ++q) {
            T ar[R], ai[R];
            #pragma GCC unroll 16
            for (int j = 0; j < R; ++j) {
                ar[j] = xr[q + s * (p + j * m)];
                ai[j] = xi[q + s * (p + j * m)];
            }
            butterfly<R, Fwd>(ar, ai);
            #pragma GCC unroll 16
            for (int k = 1; k < R; ++k) twiddle(ar[k], ai[k], twr[(k - 1) * m + p], twi[(k - 1) * m + p]);
            #pragma GCC unroll 16
            for (int k = 0; k < R; ++k) {
                yr[q + s * (R * p + k)] = ar[k];
                yi[q + s * (R * p + k)] = ai[k];
            }
        }
    }
}

}  // namespace vx::fft_detail
