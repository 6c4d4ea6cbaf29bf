// Writes seeds for the decoder's fuzz target: HEIF files whose structure reaches libheif's risky
// paths (grids, overlays, `iden`, transform chains, auxiliary images, many items, 10 bits),
// assembled by a small box writer of our own around HEVC tiles taken from real files.
//
//   make_seeds DIR PLAIN TEN_BIT ALPHA SMALL
//
// PLAIN, TEN_BIT and ALPHA are single-image HEIC files of one size (8-bit, 10-bit, and 8-bit
// with an alpha plane), SMALL an 8-bit one of another size, as tests/make_heic writes them. Each
// seed is named after what it holds.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::string;

// ---- Writing boxes -------------------------------------------------------------------------

Bytes u8(uint32_t v) { return Bytes(1, static_cast<char>(v & 0xFF)); }
Bytes u16(uint32_t v) { return u8(v >> 8) + u8(v); }
Bytes u32(uint32_t v) { return u16(v >> 16) + u16(v); }

Bytes box(const char* type, const Bytes& payload) {
    return u32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
Bytes fullBox(const char* type, uint32_t version, uint32_t flags, const Bytes& payload) {
    return box(type, u8(version) + u8(flags >> 16) + u16(flags) + payload);
}

// ---- Reading the tiles ---------------------------------------------------------------------

uint32_t get(const Bytes& b, size_t at, size_t n) {
    if (at + n > b.size()) throw std::runtime_error("truncated box");
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

struct Box {
    std::string type;
    Bytes whole;    // header included, as a property is copied
    Bytes payload;  // after the header
};

std::vector<Box> children(const Bytes& b, size_t from = 0) {
    std::vector<Box> list;
    for (size_t at = from; at + 8 <= b.size();) {
        const uint32_t size = get(b, at, 4);
        if (size < 8 || at + size > b.size()) throw std::runtime_error("bad box size");
        list.push_back({b.substr(at + 4, 4), b.substr(at, size), b.substr(at + 8, size - 8)});
        at += size;
    }
    return list;
}

const Box& child(const std::vector<Box>& list, const char* type) {
    for (const Box& b : list) {
        if (b.type == type) return b;
    }
    throw std::runtime_error(std::string("no ") + type + " box");
}

// One coded image of a tile file: its stream and the properties that describe it.
struct Coded {
    Bytes data;
    Bytes hvcC;  // the whole hvcC box
    uint32_t width = 0, height = 0;
};

struct TileFile {
    Coded image;
    std::optional<Coded> alpha;
};

TileFile readTile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path);
    const std::vector<Box> meta = children(child(children(file), "meta").payload, 4);

    const Bytes& pitm = child(meta, "pitm").payload;
    const uint32_t primary = get(pitm, 4, pitm[0] == 0 ? 2 : 4);

    // iloc: the extents of each item (construction method 0, offsets in the file).
    std::map<uint32_t, Bytes> data;
    const Bytes& iloc = child(meta, "iloc").payload;
    const uint32_t version = static_cast<uint8_t>(iloc[0]);
    const uint32_t offsetSize = get(iloc, 4, 1) >> 4, lengthSize = get(iloc, 4, 1) & 15;
    const uint32_t baseSize = get(iloc, 5, 1) >> 4, indexSize = version >= 1 ? get(iloc, 5, 1) & 15 : 0;
    const size_t idSize = version < 2 ? 2 : 4;
    size_t at = 6;
    const uint32_t count = get(iloc, at, idSize);
    at += idSize;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = get(iloc, at, idSize);
        at += idSize + (version >= 1 ? 2 : 0) + 2;  // construction method, data reference
        const uint32_t base = baseSize ? get(iloc, at, baseSize) : 0;
        at += baseSize;
        const uint32_t extents = get(iloc, at, 2);
        at += 2;
        for (uint32_t e = 0; e < extents; ++e) {
            at += indexSize;
            const uint32_t offset = get(iloc, at, offsetSize);
            const uint32_t length = get(iloc, at + offsetSize, lengthSize);
            at += offsetSize + lengthSize;
            if (base + offset + length > file.size()) throw std::runtime_error("extent outside the file");
            data[id] += file.substr(base + offset, length);
        }
    }

    // The properties of each item, from ipco by the indexes of ipma (counted from 1).
    const std::vector<Box> iprp = children(child(meta, "iprp").payload);
    const std::vector<Box> ipco = children(child(iprp, "ipco").payload);
    const Bytes& ipma = child(iprp, "ipma").payload;
    const bool wideIndex = get(ipma, 1, 3) & 1;
    std::map<uint32_t, std::vector<const Box*>> props;
    at = 4;
    const uint32_t entries = get(ipma, at, 4);
    at += 4;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t id = get(ipma, at, ipma[0] == 0 ? 2 : 4);
        at += ipma[0] == 0 ? 2 : 4;
        const uint32_t n = get(ipma, at, 1);
        at += 1;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t index = get(ipma, at, wideIndex ? 2 : 1) & (wideIndex ? 0x7FFF : 0x7F);
            at += wideIndex ? 2 : 1;
            if (index >= 1 && index <= ipco.size()) props[id].push_back(&ipco[index - 1]);
        }
    }
    auto coded = [&](uint32_t id) {
        Coded c;
        c.data = data.at(id);
        for (const Box* p : props[id]) {
            if (p->type == "hvcC") c.hvcC = p->whole;
            if (p->type == "ispe") c.width = get(p->payload, 4, 4), c.height = get(p->payload, 8, 4);
        }
        if (c.hvcC.empty() || c.width == 0) throw std::runtime_error("an image without hvcC or ispe");
        return c;
    };

    TileFile tile;
    tile.image = coded(primary);
    // The alpha plane: the item whose auxl reference points at the primary one.
    for (const Box& iref : meta) {
        if (iref.type != "iref") continue;
        for (const Box& ref : children(iref.payload, 4)) {
            if (ref.type == "auxl" && get(ref.payload, 4, 2) == primary) tile.alpha = coded(get(ref.payload, 0, 2));
        }
    }
    return tile;
}

// ---- Assembling files ----------------------------------------------------------------------

struct Item {
    uint32_t id;
    const char* type;  // "hvc1", "grid", "iovl", "iden"
    Bytes data;        // the coded stream or the derivation's description; none for iden
    std::vector<Bytes> props;
    bool hidden = false;
};

struct Ref {
    const char* type;
    uint32_t from;
    std::vector<uint32_t> to;
};

struct Heif {
    std::vector<Item> items;
    std::vector<Ref> refs;
    uint32_t primary = 1;
};

Bytes ispe(uint32_t w, uint32_t h) { return fullBox("ispe", 0, 0, u32(w) + u32(h)); }
Bytes irot(uint32_t quarterTurns) { return box("irot", u8(quarterTurns)); }
Bytes imir(uint32_t axis) { return box("imir", u8(axis)); }
Bytes clap(uint32_t w, uint32_t wd, uint32_t h, uint32_t hd, int32_t x, uint32_t xd, int32_t y, uint32_t yd) {
    return box("clap", u32(w) + u32(wd) + u32(h) + u32(hd) + u32(static_cast<uint32_t>(x)) + u32(xd) +
                           u32(static_cast<uint32_t>(y)) + u32(yd));
}
Bytes auxC(const char* urn) { return fullBox("auxC", 0, 0, Bytes(urn) + '\0'); }
const char* const kAlpha = "urn:mpeg:hevc:2015:auxid:1";
const char* const kDepth = "urn:mpeg:hevc:2015:auxid:2";

// The field of a grid or overlay description: 16 bits, or 32 where flag 1 is set.
Bytes field(bool wide, uint32_t v) { return wide ? u32(v) : u16(v); }

Bytes gridData(uint32_t rows, uint32_t columns, uint32_t w, uint32_t h, bool wide = false) {
    wide = wide || w > 0xFFFF || h > 0xFFFF;
    return u8(0) + u8(wide ? 1 : 0) + u8(rows - 1) + u8(columns - 1) + field(wide, w) + field(wide, h);
}

Bytes overlayData(bool wide, uint32_t w, uint32_t h, const std::vector<std::pair<int32_t, int32_t>>& offsets) {
    Bytes d = u8(0) + u8(wide ? 1 : 0) + u16(0x4000) + u16(0x8000) + u16(0xC000) + u16(0xFFFF) +
              field(wide, w) + field(wide, h);
    for (auto [x, y] : offsets) d += field(wide, static_cast<uint32_t>(x)) + field(wide, static_cast<uint32_t>(y));
    return d;
}

Bytes write(const Heif& heif) {
    // Properties: each distinct box once in ipco, each item's list in ipma.
    std::vector<Bytes> ipco;
    std::map<Bytes, uint32_t> indexOf;
    Bytes ipma;
    for (const Item& item : heif.items) {
        ipma += u16(item.id) + u8(static_cast<uint32_t>(item.props.size()));
        for (const Bytes& p : item.props) {
            auto [it, added] = indexOf.emplace(p, static_cast<uint32_t>(ipco.size() + 1));
            if (added) ipco.push_back(p);
            const bool essential = p.compare(4, 4, "ispe") != 0;
            ipma += u8((essential ? 0x80 : 0) | it->second);
        }
    }
    Bytes ipcoPayload;
    for (const Bytes& p : ipco) ipcoPayload += p;
    const Bytes iprp = box("iprp", box("ipco", ipcoPayload) +
                                       fullBox("ipma", 0, 0, u32(static_cast<uint32_t>(heif.items.size())) + ipma));

    Bytes infe;
    for (const Item& item : heif.items) {
        infe += fullBox("infe", 2, item.hidden ? 1 : 0, u16(item.id) + u16(0) + item.type + '\0');
    }
    const Bytes iinf = fullBox("iinf", 0, 0, u16(static_cast<uint32_t>(heif.items.size())) + infe);
    Bytes iref;
    for (const Ref& r : heif.refs) {
        Bytes to;
        for (uint32_t id : r.to) to += u16(id);
        iref += box(r.type, u16(r.from) + u16(static_cast<uint32_t>(r.to.size())) + to);
    }

    // iloc with 32-bit offsets and lengths: its size does not depend on where the data goes.
    auto iloc = [&](uint32_t dataStart) {
        Bytes entries;
        uint32_t count = 0, at = dataStart;
        for (const Item& item : heif.items) {
            if (item.data.empty()) continue;
            entries += u16(item.id) + u16(0) + u16(1) + u32(at) + u32(static_cast<uint32_t>(item.data.size()));
            at += static_cast<uint32_t>(item.data.size());
            ++count;
        }
        return fullBox("iloc", 0, 0, u8(0x44) + u8(0) + u16(count) + entries);
    };
    const Bytes ftyp = box("ftyp", Bytes("heic") + u32(0) + "mif1heic");
    const Bytes hdlr = fullBox("hdlr", 0, 0, u32(0) + "pict" + u32(0) + u32(0) + u32(0) + '\0');
    const Bytes pitm = fullBox("pitm", 0, 0, u16(heif.primary));
    auto meta = [&](uint32_t dataStart) {
        return fullBox("meta", 0, 0, hdlr + pitm + iinf + (iref.empty() ? "" : fullBox("iref", 0, 0, iref)) + iprp +
                                         iloc(dataStart));
    };
    const uint32_t dataStart = static_cast<uint32_t>(ftyp.size() + meta(0).size() + 8);
    Bytes mdat;
    for (const Item& item : heif.items) mdat += item.data;
    return ftyp + meta(dataStart) + box("mdat", mdat);
}

// ---- The seeds -----------------------------------------------------------------------------

struct Tiles {
    TileFile plain, tenBit, alpha, small;
};

Item coded(uint32_t id, const Coded& c, std::vector<Bytes> more = {}) {
    Item item{id, "hvc1", c.data, {c.hvcC, ispe(c.width, c.height)}};
    item.props.insert(item.props.end(), more.begin(), more.end());
    return item;
}

// A derived image (grid or overlay) of `count` hidden copies of `tile`, with ids from 2 on.
Heif derived(const char* type, const Bytes& description, uint32_t w, uint32_t h, const Coded& tile, uint32_t count) {
    Heif heif;
    heif.items.push_back({1, type, description, {ispe(w, h)}});
    Ref dimg{"dimg", 1, {}};
    for (uint32_t i = 0; i < count; ++i) {
        heif.items.push_back(coded(2 + i, tile));
        heif.items.back().hidden = true;
        dimg.to.push_back(2 + i);
    }
    heif.refs.push_back(dimg);
    return heif;
}

Heif grid(uint32_t rows, uint32_t columns, uint32_t w, uint32_t h, const Coded& tile, uint32_t count = 0,
          bool wide = false) {
    return derived("grid", gridData(rows, columns, w, h, wide), w, h, tile, count ? count : rows * columns);
}

Heif overlay(uint32_t w, uint32_t h, const Coded& tile, const std::vector<std::pair<int32_t, int32_t>>& offsets,
             bool wide = false) {
    return derived("iovl", overlayData(wide, w, h, offsets), w, h, tile, static_cast<uint32_t>(offsets.size()));
}

Heif single(const Coded& c, std::vector<Bytes> props = {}) {
    Heif heif;
    heif.items.push_back(coded(1, c, std::move(props)));
    return heif;
}

// `base` with an auxiliary image of `urn` (alpha or depth) for item 1.
Heif withAuxiliary(Heif base, const Coded& aux, const char* urn) {
    const uint32_t id = static_cast<uint32_t>(base.items.size()) + 2;
    base.items.push_back(coded(id, aux, {auxC(urn)}));
    base.items.back().hidden = true;
    base.refs.push_back({"auxl", id, {1}});
    return base;
}

// `base` shown through identity items: the primary one refers to the next, the last to item 1.
Heif throughIden(Heif base, std::vector<std::vector<Bytes>> layers) {
    uint32_t below = 1;
    uint32_t id = 100;
    for (std::vector<Bytes>& props : layers) {
        base.items.push_back({id, "iden", "", std::move(props)});
        base.refs.push_back({"dimg", id, {below}});
        below = id++;
    }
    base.items[0].hidden = true;
    base.primary = below;
    return base;
}

std::vector<std::pair<std::string, Heif>> seeds(const Tiles& t) {
    const Coded& p = t.plain.image;
    const uint32_t w = p.width, h = p.height;
    const int32_t sw = static_cast<int32_t>(w), sh = static_cast<int32_t>(h);
    std::vector<std::pair<std::string, Heif>> list;
    auto add = [&](const char* name, Heif heif) { list.emplace_back(name, std::move(heif)); };

    // Grids: odd tile counts, an output smaller than the tiles, larger, or too few tiles.
    add("grid-3x2-cut", grid(2, 3, 3 * w - 5, 2 * h - 3, p));
    add("grid-1x5", grid(5, 1, w, 5 * h, p));
    add("grid-7x1-wide-fields", grid(1, 7, 7 * w - 1, h, p, 0, true));
    add("grid-2x2-output-beyond-tiles", grid(2, 2, 2 * w + 8, 2 * h, p));
    add("grid-2x2-three-tiles", grid(2, 2, 2 * w, 2 * h, p, 3));
    add("grid-1x1-one-pixel", grid(1, 1, 1, 1, p));
    add("grid-2x1-10bit", grid(1, 2, 2 * w, h, t.tenBit.image));
    {
        Heif g = grid(1, 2, 2 * w - 1, h, t.small.image);
        add("grid-2x1-tiles-smaller-than-ispe", std::move(g));
    }
    {
        // The alpha of a grid is a grid of the alpha planes.
        Heif g = grid(1, 2, 2 * w, h, t.alpha.image);
        g.items.push_back({10, "grid", gridData(1, 2, 2 * w, h), {ispe(2 * w, h), auxC(kAlpha)}, true});
        g.items.push_back(coded(11, *t.alpha.alpha));
        g.items.push_back(coded(12, *t.alpha.alpha));
        g.items[4].hidden = g.items[5].hidden = true;
        g.refs.push_back({"dimg", 10, {11, 12}});
        g.refs.push_back({"auxl", 10, {1}});
        add("grid-2x1-alpha-grid", std::move(g));
    }

    // Overlays: tiles inside, on and outside the canvas, at negative and extreme offsets.
    const uint32_t cw = w + w / 2, ch = h + h / 4;
    add("overlay-inside", overlay(cw, ch, p, {{0, 0}, {sw / 4, sh / 8}}));
    add("overlay-on-edges", overlay(cw, ch, p, {{static_cast<int32_t>(cw) - sw, static_cast<int32_t>(ch) - sh}}));
    add("overlay-past-right-bottom", overlay(cw, ch, p, {{sw, sh / 2}}));
    add("overlay-negative", overlay(cw, ch, p, {{-sw / 4, -sh / 8}}));
    add("overlay-left-of-canvas", overlay(cw, ch, p, {{-sw, 0}}));
    add("overlay-right-of-canvas", overlay(cw, ch, p, {{static_cast<int32_t>(cw), 0}}));
    add("overlay-wide-canvas-minus-one", overlay(16 * w, h, p, {{-1, 0}}));
    add("overlay-extreme-offsets", overlay(cw, ch, p, {{INT32_MIN, INT32_MIN}, {INT32_MAX, 0}, {-1, -1}}, true));
    add("overlay-one-pixel-canvas", overlay(1, 1, p, {{0, 0}}));
    add("overlay-no-tiles", overlay(cw, ch, p, {}));
    add("overlay-alpha-tile", overlay(cw, ch, t.alpha.image, {{sw / 2, 0}}));
    add("overlay-alpha-tile-with-alpha", withAuxiliary(overlay(cw, ch, t.alpha.image, {{-2, 3}}), *t.alpha.alpha, kAlpha));
    add("overlay-10bit-tile", overlay(cw, ch, t.tenBit.image, {{3, 5}}));
    {
        // An overlay of a grid: derivations nest.
        Heif o = overlay(2 * w, 2 * h, p, {{0, 0}});
        o.items[1] = {2, "grid", gridData(1, 2, 2 * w, h), {ispe(2 * w, h)}, true};
        o.items.push_back(coded(3, p));
        o.items.push_back(coded(4, p));
        o.items[2].hidden = o.items[3].hidden = true;
        o.refs.push_back({"dimg", 2, {3, 4}});
        add("overlay-of-grid", std::move(o));
    }

    // References that lead back where they started.
    {
        Heif g = grid(1, 2, 2 * w, h, p);
        g.refs[0].to[1] = 1;
        add("grid-refers-to-itself", std::move(g));
    }
    {
        Heif g = grid(1, 2, 2 * w, h, p);
        g.items[2] = {3, "grid", gridData(1, 2, 2 * w, h), {ispe(2 * w, h)}, true};
        g.refs.push_back({"dimg", 3, {2, 1}});
        add("grids-refer-to-each-other", std::move(g));
    }
    {
        Heif i;
        i.items.push_back({1, "iden", "", {ispe(w, h)}});
        i.refs.push_back({"dimg", 1, {1}});
        add("iden-refers-to-itself", std::move(i));
    }
    {
        Heif a = single(p, {auxC(kAlpha)});
        a.items.push_back(coded(2, p, {auxC(kAlpha)}));
        a.refs.push_back({"auxl", 2, {1}});
        a.refs.push_back({"auxl", 1, {2}});
        add("alpha-of-each-other", std::move(a));
    }

    // Identity items, alone and chained, with transforms of their own.
    add("iden", throughIden(single(p), {{}}));
    add("iden-chain-rotated", throughIden(single(p, {imir(1)}), {{irot(1)}, {imir(0)}, {}}));
    add("iden-of-grid", throughIden(grid(1, 2, 2 * w - 3, h, p), {{irot(3)}}));

    // Transform chains: crops, turns and mirrors in several orders, sound and not.
    add("clap-odd", single(p, {clap(w - 7, 1, h - 5, 1, -3, 2, 1, 2)}));
    add("clap-irot-imir", single(p, {clap(w / 2 + 1, 1, h / 3, 1, 0, 1, 0, 1), irot(1), imir(1)}));
    add("imir-irot-clap", single(p, {imir(0), irot(3), clap(w - 1, 1, h - 1, 1, 1, 2, -1, 2)}));
    add("irot-twice", single(p, {irot(2), irot(1)}));
    add("clap-zero-denominators", single(p, {clap(w, 0, h, 0, 0, 0, 0, 0)}));
    add("clap-beyond-image", single(p, {clap(4 * w, 1, 4 * h, 1, sw, 1, -sh, 1)}));
    {
        Heif s = single(p, {clap(w - 9, 1, h - 9, 1, 0, 1, 0, 1)});
        std::swap(s.items[0].props[1], s.items[0].props[2]);  // ispe after clap
        add("ispe-after-clap", std::move(s));
    }

    // Auxiliary images: alpha and depth, of the image's size and of another.
    add("alpha", withAuxiliary(single(t.alpha.image), *t.alpha.alpha, kAlpha));
    add("alpha-of-other-size", withAuxiliary(single(p), t.small.image, kAlpha));
    add("alpha-rotated", withAuxiliary(single(t.alpha.image, {irot(1)}), *t.alpha.alpha, kAlpha));
    add("depth", withAuxiliary(single(p), t.small.image, kDepth));
    add("10bit", single(t.tenBit.image));
    add("10bit-alpha", withAuxiliary(single(t.tenBit.image), *t.alpha.alpha, kAlpha));

    // Many items: the primary among hundreds of images and thumbnails sharing one stream.
    {
        Heif m = single(t.small.image);
        for (uint32_t id = 2; id < 300; ++id) {
            m.items.push_back(coded(id, id % 2 ? t.small.image : p));
            m.refs.push_back({id % 3 ? "thmb" : "cdsc", id, {1}});
        }
        m.primary = 150;
        add("many-items", std::move(m));
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: make_seeds DIR PLAIN TEN_BIT ALPHA SMALL\n");
        return 2;
    }
    try {
        Tiles tiles{readTile(argv[2]), readTile(argv[3]), readTile(argv[4]), readTile(argv[5])};
        if (!tiles.alpha.alpha) throw std::runtime_error(std::string(argv[4]) + " has no alpha plane");
        for (const auto& [name, heif] : seeds(tiles)) {
            const std::string path = std::string(argv[1]) + "/" + name + ".heic";
            std::ofstream out(path, std::ios::binary);
            const Bytes bytes = write(heif);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out) throw std::runtime_error("cannot write " + path);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
