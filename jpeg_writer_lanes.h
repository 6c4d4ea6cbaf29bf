// The DCT and the quantisation of jpeg_writer_kernels.h, written once over a lane type L: each
// 128-bit lane of L::V holds one row (or column) of 8 16-bit values of one block, so SSE2 codes
// one block per register and AVX2 two. Included by the kernel units only, inside their
// anonymous namespace.
//
// 16 bits hold every value that is stored between the steps: the row pass gives values within
// +-4096 and the column pass within +-8192. The products are summed in 32 bits by madd, with
// each odd output's constants multiplied out over d0 to d3, which gives the same sums as the
// plain DCT's steps.

template <class L>
struct Lanes {
    using V = typename L::V;

    // Rows to columns, within each lane.
    static void transpose(V (&r)[8]) {
        const V t0 = L::unpacklo16(r[0], r[1]), t1 = L::unpackhi16(r[0], r[1]);
        const V t2 = L::unpacklo16(r[2], r[3]), t3 = L::unpackhi16(r[2], r[3]);
        const V t4 = L::unpacklo16(r[4], r[5]), t5 = L::unpackhi16(r[4], r[5]);
        const V t6 = L::unpacklo16(r[6], r[7]), t7 = L::unpackhi16(r[6], r[7]);
        const V u0 = L::unpacklo32(t0, t2), u1 = L::unpackhi32(t0, t2);
        const V u2 = L::unpacklo32(t1, t3), u3 = L::unpackhi32(t1, t3);
        const V u4 = L::unpacklo32(t4, t6), u5 = L::unpackhi32(t4, t6);
        const V u6 = L::unpacklo32(t5, t7), u7 = L::unpackhi32(t5, t7);
        r[0] = L::unpacklo64(u0, u4);
        r[1] = L::unpackhi64(u0, u4);
        r[2] = L::unpacklo64(u1, u5);
        r[3] = L::unpackhi64(u1, u5);
        r[4] = L::unpacklo64(u2, u6);
        r[5] = L::unpackhi64(u2, u6);
        r[6] = L::unpacklo64(u3, u7);
        r[7] = L::unpackhi64(u3, u7);
    }

    // (lo * (a, b) + round) >> shift for the low and high halves, packed back to 16 bits.
    template <int shift>
    static V weighted(V lo01, V hi01, V lo23, V hi23, int16_t c0, int16_t c1, int16_t c2,
                      int16_t c3) {
        const V k01 = L::pair16(c0, c1), k23 = L::pair16(c2, c3);
        const V round = L::set32(1 << (shift - 1));
        const V lo = L::add32(L::add32(L::madd(lo01, k01), L::madd(lo23, k23)), round);
        const V hi = L::add32(L::add32(L::madd(hi01, k01), L::madd(hi23, k23)), round);
        return L::packs32(L::template srai32<shift>(lo), L::template srai32<shift>(hi));
    }

    template <int shift>
    static V weighted(V lo01, V hi01, int16_t c0, int16_t c1) {
        const V k01 = L::pair16(c0, c1);
        const V round = L::set32(1 << (shift - 1));
        const V lo = L::add32(L::madd(lo01, k01), round);
        const V hi = L::add32(L::madd(hi01, k01), round);
        return L::packs32(L::template srai32<shift>(lo), L::template srai32<shift>(hi));
    }

    // One pass over the 8 lines that run across the registers: x[k] holds value k of each.
    template <bool firstPass>
    static void transformLines(V (&x)[8]) {
        constexpr int shift = firstPass ? 11 : 15;
        const V a0 = L::add16(x[0], x[7]), d0 = L::sub16(x[0], x[7]);
        const V a1 = L::add16(x[1], x[6]), d1 = L::sub16(x[1], x[6]);
        const V a2 = L::add16(x[2], x[5]), d2 = L::sub16(x[2], x[5]);
        const V a3 = L::add16(x[3], x[4]), d3 = L::sub16(x[3], x[4]);
        const V e0 = L::add16(a0, a3), e1 = L::add16(a1, a2);
        const V e2 = L::sub16(a0, a3), e3 = L::sub16(a1, a2);
        if constexpr (firstPass) {
            x[0] = L::template slli16<2>(L::sub16(L::add16(e0, e1), L::set16(1024)));
            x[4] = L::template slli16<2>(L::sub16(e0, e1));
        } else {
            x[0] = L::template srai16<2>(L::add16(L::add16(e0, e1), L::set16(2)));
            x[4] = L::template srai16<2>(L::add16(L::sub16(e0, e1), L::set16(2)));
        }
        const V e23lo = L::unpacklo16(e2, e3), e23hi = L::unpackhi16(e2, e3);
        // E2 = 4433 (e2 + e3) + 6270 e2, E6 = 4433 (e2 + e3) - 15137 e3
        x[2] = weighted<shift>(e23lo, e23hi, 10703, 4433);
        x[6] = weighted<shift>(e23lo, e23hi, 4433, -10704);
        const V d01lo = L::unpacklo16(d0, d1), d01hi = L::unpackhi16(d0, d1);
        const V d23lo = L::unpacklo16(d2, d3), d23hi = L::unpackhi16(d2, d3);
        x[1] = weighted<shift>(d01lo, d01hi, d23lo, d23hi, 11363, 9633, 6437, 2260);
        x[3] = weighted<shift>(d01lo, d01hi, d23lo, d23hi, 9633, -2259, -11362, -6436);
        x[5] = weighted<shift>(d01lo, d01hi, d23lo, d23hi, 6437, -11362, 2261, 9633);
        x[7] = weighted<shift>(d01lo, d01hi, d23lo, d23hi, 2260, -6436, 9633, -11363);
    }

    // Samples 0 to 255 in, rows of coefficients out (8 times T.81's DCT).
    static void forwardDCT(V (&rows)[8]) {
        transpose(rows);
        transformLines<true>(rows);
        transpose(rows);
        transformLines<false>(rows);
    }

    // Rounded division, halves away from zero, of each coefficient by its divisor; `zeros[i]`
    // gets a byte FF for each coefficient of rows 2i and 2i + 1 that became 0.
    static void quantise(V (&rows)[8], const QuantReciprocals& d, int t, V (&zeros)[4]) {
        V isZero[8];
        for (int r = 0; r < 8; ++r) {
            const V sign = L::template srai16<15>(rows[r]);
            const V magnitude = L::sub16(L::xor_(rows[r], sign), sign);
            const V n = L::add16(magnitude, L::tableRow(&d.half[t][8 * r]));
            const V q = L::mulhiu16(L::mulhiu16(n, L::tableRow(&d.multiplier[t][8 * r])),
                                    L::tableRow(&d.scale[t][8 * r]));
            isZero[r] = L::cmpeq16(q, L::zero());
            rows[r] = L::sub16(L::xor_(q, sign), sign);
        }
        for (int i = 0; i < 4; ++i) {
            zeros[i] = L::packs16(isZero[2 * i], isZero[2 * i + 1]);
        }
    }
};
