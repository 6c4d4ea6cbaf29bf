// The kernels of jpeg_writer_kernels.h, written once over a lane type L: the colour conversion
// with its chroma averaging, the DCT and the quantisation. Each 128-bit lane of L::V holds 8
// 16-bit values (or 4 32-bit ones), so SSE2 works on one block per register and AVX2 on two.
// Included by the kernel units only, inside their anonymous namespace, after
// jpeg_writer_constants.h and jpeg_writer_kernels.h; each unit's L gives the operations and its
// own hooks for loading pixels and storing samples:
//   L::lanes                        128-bit lanes per register
//   L::loadPixels(p, a, b)          8 * lanes pixels from p: a and b such that
//                                   packs32(f(a), f(b)) holds a value per pixel in their order
//   L::store(p, v)                  v to 8 * lanes int16_t at p
//   L::storeChroma(row, cb, cr)     a row of chroma means, one register a part, to Cb 0-7 and
//                                   Cr 8-15 of `row`
//   L::allOnes(v)                   whether every bit of v is set
//
// In the DCT, 16 bits hold every value that is stored between the steps: the row pass gives
// values within +-4096 and the column pass within +-8192. The products are summed in 32 bits by
// madd, with each output's constants multiplied out (jpeg_writer_constants.h), which gives the
// same sums as the plain DCT's steps.

template <class L>
struct Lanes {
    using V = typename L::V;

    // ---- Colour conversion and chroma averaging ------------------------------------------------

    struct Colour32 {
        V y, cb, cr;
    };

    // Four pixels a lane, R G B A each, to Y, Cb and Cr in 32-bit lanes, before Cb and Cr are
    // limited.
    static Colour32 convertFour(V pixels) {
        using namespace colour;
        const V rb = L::and_(pixels, L::set32(0x00FF00FF));
        const V ga = L::template srli16<8>(pixels);
        Colour32 c;
        c.y = L::add32(L::add32(L::madd(rb, L::pair16(yR, yB)),
                                L::template slli32<1>(L::madd(ga, L::pair16(yGHalf, 0)))),
                       L::set32(yRound));
        c.cb = L::add32(L::add32(L::madd(rb, L::pair16(cbRHalf, cbBHalf)),
                                 L::madd(ga, L::pair16(cbGHalf, 0))),
                        L::set32(chromaOffsetHalf));
        c.cr = L::add32(L::add32(L::madd(rb, L::pair16(crRHalf, crBHalf)),
                                 L::madd(ga, L::pair16(crGHalf, 0))),
                        L::set32(chromaOffsetHalf));
        c.y = L::template srai32<16>(c.y);
        c.cb = L::template srai32<15>(c.cb);
        c.cr = L::template srai32<15>(c.cr);
        return c;
    }

    // An MCU's 16 rows of 16 pixels to its samples. Cb and Cr are never below 1; only pure
    // blue's Cb and pure red's Cr reach 256, and are limited here. The sums of horizontal pairs
    // of an even row wait for the odd row below it.
    static bool convertMCU(const uint8_t* const rows[16], MCUSamples& out) {
        constexpr int parts = 2 / L::lanes;  // of 8 * lanes pixels each
        const V limit = L::set16(255);
        const V ones = L::set16(1);
        const V two = L::set32(2);
        V alpha = L::set32(-1);
        V cbUpper[parts] = {}, crUpper[parts] = {};
        for (int j = 0; j < 16; ++j) {
            V cbSums[parts], crSums[parts];
            for (int part = 0; part < parts; ++part) {
                V a, b;
                L::loadPixels(rows[j] + 32 * L::lanes * part, a, b);
                alpha = L::and_(alpha, L::and_(a, b));
                const Colour32 ca = convertFour(a), cb = convertFour(b);
                L::store(&out.y[j][8 * L::lanes * part], L::packs32(ca.y, cb.y));
                cbSums[part] = L::madd(L::min16(L::packs32(ca.cb, cb.cb), limit), ones);
                crSums[part] = L::madd(L::min16(L::packs32(ca.cr, cb.cr), limit), ones);
            }
            if (j % 2 == 0) {
                for (int part = 0; part < parts; ++part) {
                    cbUpper[part] = cbSums[part];
                    crUpper[part] = crSums[part];
                }
                continue;
            }
            V cbMeans[parts], crMeans[parts];
            for (int part = 0; part < parts; ++part) {
                const V cb = L::add32(L::add32(cbUpper[part], cbSums[part]), two);
                const V cr = L::add32(L::add32(crUpper[part], crSums[part]), two);
                cbMeans[part] = L::template srai32<2>(cb);
                crMeans[part] = L::template srai32<2>(cr);
            }
            L::storeChroma(out.chroma[j / 2], cbMeans, crMeans);
        }
        return L::allOnes(L::or_(alpha, L::set32(0x00FFFFFF)));
    }

    // ---- DCT and quantisation ------------------------------------------------------------------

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

    // (sum + round) >> shift for the 32-bit sums of a line's low and high halves, packed back
    // to 16 bits.
    template <int shift>
    static V roundedPack(V lo, V hi) {
        const V round = L::set32(1 << (shift - 1));
        return L::packs32(L::template srai32<shift>(L::add32(lo, round)),
                          L::template srai32<shift>(L::add32(hi, round)));
    }

    // Interleaved pairs (x, y) times weights (a, b), and (z, w) times (c, d), summed.
    template <int shift>
    static V weighted(V lo01, V hi01, V lo23, V hi23, int16_t a, int16_t b, int16_t c,
                      int16_t d) {
        const V k01 = L::pair16(a, b), k23 = L::pair16(c, d);
        return roundedPack<shift>(L::add32(L::madd(lo01, k01), L::madd(lo23, k23)),
                                  L::add32(L::madd(hi01, k01), L::madd(hi23, k23)));
    }

    template <int shift>
    static V weighted(V lo01, V hi01, int16_t a, int16_t b) {
        const V k01 = L::pair16(a, b);
        return roundedPack<shift>(L::madd(lo01, k01), L::madd(hi01, k01));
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
        x[2] = weighted<shift>(e23lo, e23hi, dct::even2.w[0], dct::even2.w[1]);
        x[6] = weighted<shift>(e23lo, e23hi, dct::even6.w[0], dct::even6.w[1]);
        const V d01lo = L::unpacklo16(d0, d1), d01hi = L::unpackhi16(d0, d1);
        const V d23lo = L::unpacklo16(d2, d3), d23hi = L::unpackhi16(d2, d3);
        for (int k = 0; k < 4; ++k) {
            const dct::Weights& odd = dct::oddWeights[k];
            x[2 * k + 1] = weighted<shift>(d01lo, d01hi, d23lo, d23hi, odd.w[0], odd.w[1],
                                           odd.w[2], odd.w[3]);
        }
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
