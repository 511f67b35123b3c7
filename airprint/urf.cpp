// URF to PDF: the page decoder, which turns each page's runs straight into a deflate stream kept in a
// temporary file, the PDF document libHaru writes around those streams, and the worker thread that
// runs conversions.
#include "urf.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/files.h"

#include <hpdf.h>
#include <hpdf_objects.h>
#include <hpdf_streams.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

namespace airprint {

namespace urf {

namespace {

// The input is read through a buffer of this size; a page's compressed image is written out in
// pieces of this size.
constexpr std::size_t input_buffer_size = 256 * 1024;
constexpr std::size_t output_buffer_size = 128 * 1024;
// The longest distance a deflate match may reach back: a line repeat copies the whole line before.
constexpr std::size_t deflate_window = 32768;
static_assert(max_side_pixels * 3 <= deflate_window, "a line must fit the deflate window");
// Hidden member of an image object: the file that holds its compressed pixels until the save.
constexpr const char* image_file_key = "_tavrel_image_file";

std::uint32_t big_endian32(const unsigned char* data) {
    return static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
           static_cast<std::uint32_t>(data[2]) << 8 | static_cast<std::uint32_t>(data[3]);
}

// A file read sequentially through one buffer: single bytes for codes, blocks for pixels.
class input_file {
public:
    explicit input_file(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
    ~input_file() {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    bool is_open() const { return file_ != nullptr; }

    bool byte(unsigned char& value) {
        if (at_ == end_ && !fill())
            return false;
        value = buffer_[at_++];
        return true;
    }

    bool read(unsigned char* target, std::size_t count) {
        while (count > 0) {
            if (at_ == end_ && !fill())
                return false;
            const std::size_t taken = std::min(count, end_ - at_);
            std::memcpy(target, buffer_.data() + at_, taken);
            at_ += taken;
            target += taken;
            count -= taken;
        }
        return true;
    }

    bool at_end() { return at_ == end_ && !fill(); }

private:
    bool fill() {
        at_ = 0;
        end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        return end_ > 0;
    }

    std::FILE* file_;
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(input_buffer_size);
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

// The symbols and extra bits of deflate's match lengths and distances (RFC 1951 3.2.5).
class deflate_alphabet {
public:
    struct symbol {
        std::uint16_t code;
        std::uint8_t extra_bits;
        std::uint16_t extra;
    };
    static constexpr unsigned literal_symbols = 286;
    static constexpr unsigned distance_symbols = 30;
    static constexpr unsigned end_of_block = 256;

    static const deflate_alphabet& get() {
        static const deflate_alphabet alphabet;
        return alphabet;
    }

    // A match length of 3 to 258.
    symbol length(std::size_t value) const { return lengths_[value]; }
    // A distance of 1 to 32768.
    static symbol distance(std::size_t value) {
        static const std::uint16_t base[distance_symbols] = {
            1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        unsigned code = distance_symbols - 1;
        while (base[code] > value)
            --code;
        return {static_cast<std::uint16_t>(code), static_cast<std::uint8_t>(code < 4 ? 0 : code / 2 - 1),
                static_cast<std::uint16_t>(value - base[code])};
    }

private:
    deflate_alphabet() {
        static const std::uint16_t base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                               15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 258};
        for (unsigned value = 3; value <= 258; ++value) {
            unsigned index = value == 258 ? 28 : 27;
            while (base[index] > value)
                --index;
            lengths_[value] = {static_cast<std::uint16_t>(257 + index),
                               static_cast<std::uint8_t>(index < 8 || index == 28 ? 0 : index / 4 - 1),
                               static_cast<std::uint16_t>(value - base[index])};
        }
    }

    symbol lengths_[259] = {};
};

std::uint32_t reversed_bits(std::uint32_t value, unsigned count) {
    std::uint32_t result = 0;
    for (unsigned bit = 0; bit < count; ++bit)
        result |= (value >> bit & 1) << (count - 1 - bit);
    return result;
}

// Huffman code lengths of at most limit bits for the frequencies (0: the symbol is unused). Too deep
// a tree is flattened by halving the frequencies until it fits.
void huffman_lengths(std::vector<std::uint32_t> frequencies, unsigned limit, std::uint8_t* lengths) {
    const std::size_t count = frequencies.size();
    struct node {
        std::uint64_t weight;
        int left;
        int right;
        int symbol;
    };
    for (;;) {
        std::vector<node> nodes;
        using entry = std::pair<std::uint64_t, int>;
        std::priority_queue<entry, std::vector<entry>, std::greater<entry>> queue;
        for (std::size_t symbol = 0; symbol < count; ++symbol) {
            lengths[symbol] = 0;
            if (frequencies[symbol] == 0)
                continue;
            nodes.push_back({frequencies[symbol], -1, -1, static_cast<int>(symbol)});
            queue.push({frequencies[symbol], static_cast<int>(nodes.size() - 1)});
        }
        if (nodes.size() == 1) {
            lengths[nodes[0].symbol] = 1;
            return;
        }
        while (queue.size() > 1) {
            const entry first = queue.top();
            queue.pop();
            const entry second = queue.top();
            queue.pop();
            nodes.push_back({first.first + second.first, first.second, second.second, -1});
            queue.push({first.first + second.first, static_cast<int>(nodes.size() - 1)});
        }
        unsigned deepest = 0;
        std::vector<std::pair<int, unsigned>> walk = {{static_cast<int>(nodes.size() - 1), 0}};
        while (!walk.empty()) {
            const auto [index, depth] = walk.back();
            walk.pop_back();
            const node& current = nodes[index];
            if (current.symbol >= 0) {
                lengths[current.symbol] = static_cast<std::uint8_t>(std::min(depth, 255u));
                deepest = std::max(deepest, depth);
                continue;
            }
            walk.push_back({current.left, depth + 1});
            walk.push_back({current.right, depth + 1});
        }
        if (deepest <= limit)
            return;
        for (std::uint32_t& frequency : frequencies)
            if (frequency > 0)
                frequency = (frequency + 1) / 2;
    }
}

// The canonical codes of the lengths (RFC 1951 3.2.2), bit-reversed for a writer that fills bytes from
// their low bit.
void canonical_codes(const std::uint8_t* lengths, std::size_t count, std::uint16_t* codes) {
    unsigned per_length[16] = {};
    for (std::size_t symbol = 0; symbol < count; ++symbol)
        if (lengths[symbol] > 0)
            ++per_length[lengths[symbol]];
    unsigned next[16] = {};
    unsigned code = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        code = (code + per_length[bits - 1]) << 1;
        next[bits] = code;
    }
    for (std::size_t symbol = 0; symbol < count; ++symbol)
        codes[symbol] =
            lengths[symbol] > 0
                ? static_cast<std::uint16_t>(reversed_bits(next[lengths[symbol]]++, lengths[symbol]))
                : 0;
}

// One page's pixels as a zlib stream (RFC 1950) in a file, made straight from the URF runs, so its cost
// follows the size of the URF data rather than of the page: a run becomes its first pixel and a match
// one pixel back, a repeated line a match one line back. Matches and literals are gathered into blocks
// with Huffman codes of their own (a page is mostly a few long matches). A PDF reader inflates it as it
// is (FlateDecode, no predictor).
class page_stream {
public:
    page_stream() = default;
    ~page_stream() {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    page_stream(const page_stream&) = delete;
    page_stream& operator=(const page_stream&) = delete;

    bool open(const std::string& path) {
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr)
            return false;
        output_.reserve(output_buffer_size + 16);
        tokens_.reserve(block_tokens);
        // Deflate with a 32 KiB window, no dictionary.
        output_.push_back(0x78);
        output_.push_back(0x01);
        return true;
    }

    void literals(const unsigned char* data, std::size_t count) {
        flush_repeat();
        for (std::size_t at = 0; at < count; ++at) {
            ++literal_frequencies_[data[at]];
            add_token(data[at]);
        }
    }

    // count bytes equal to those distance bytes back, which copy holds. Consecutive repeats of one
    // distance become one match.
    void repeat(std::size_t count, std::size_t distance, const unsigned char* copy) {
        if (count == 0)
            return;
        if (pending_ > 0 && distance != pending_distance_)
            flush_repeat();
        pending_distance_ = distance;
        // A repeat shorter than a match goes out as literals: keep its first bytes.
        for (std::size_t at = 0; pending_ + at < sizeof short_repeat_ && at < count; ++at)
            short_repeat_[pending_ + at] = copy[at];
        pending_ += count;
    }

    // Ends the stream with the checksum of every byte it carries.
    bool finish(std::uint32_t adler) {
        flush_repeat();
        write_block(true);
        if (bit_count_ > 0)
            put(0, 8 - bit_count_);
        for (int shift = 24; shift >= 0; shift -= 8)
            output_.push_back(static_cast<unsigned char>(adler >> shift));
        const bool written = flush() && std::fclose(file_) == 0;
        file_ = nullptr;
        return written && !failed_;
    }

private:
    // Tokens per block: a literal byte, or the match flag with length and distance - 1.
    static constexpr std::size_t block_tokens = 1 << 16;
    static constexpr std::uint32_t match_flag = 0x80000000u;
    // The order in which the lengths of the code-length codes are sent.
    static constexpr std::uint8_t code_length_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

    void add_token(std::uint32_t token) {
        tokens_.push_back(token);
        if (tokens_.size() == block_tokens)
            write_block(false);
    }

    void flush_repeat() {
        const std::size_t count = pending_;
        if (count == 0)
            return;
        pending_ = 0;
        const deflate_alphabet& alphabet = deflate_alphabet::get();
        const deflate_alphabet::symbol back = deflate_alphabet::distance(pending_distance_);
        std::size_t done = 0;
        while (count - done >= 3) {
            std::size_t length = std::min<std::size_t>(count - done, 258);
            const std::size_t left = count - done - length;
            if (left > 0 && left < 3)
                length -= 3 - left;
            ++literal_frequencies_[alphabet.length(length).code];
            ++distance_frequencies_[back.code];
            add_token(match_flag | static_cast<std::uint32_t>(length) << 16 |
                      static_cast<std::uint32_t>(pending_distance_ - 1));
            done += length;
        }
        literals(short_repeat_, count - done);
    }

    // The gathered tokens as one block with its own codes.
    void write_block(bool last) {
        const deflate_alphabet& alphabet = deflate_alphabet::get();
        literal_frequencies_[deflate_alphabet::end_of_block] = 1;
        // Every code has at least two symbols, which every inflater takes.
        const auto ensure_two = [](std::vector<std::uint32_t>& frequencies) {
            std::size_t used = 0;
            for (const std::uint32_t frequency : frequencies)
                used += frequency > 0 ? 1 : 0;
            for (std::size_t symbol = 0; used < 2 && symbol < frequencies.size(); ++symbol)
                if (frequencies[symbol] == 0) {
                    frequencies[symbol] = 1;
                    ++used;
                }
        };
        ensure_two(literal_frequencies_);
        ensure_two(distance_frequencies_);
        std::uint8_t lengths[deflate_alphabet::literal_symbols + deflate_alphabet::distance_symbols] = {};
        huffman_lengths(literal_frequencies_, 15, lengths);
        huffman_lengths(distance_frequencies_, 15, lengths + deflate_alphabet::literal_symbols);
        std::uint16_t literal_codes[deflate_alphabet::literal_symbols];
        std::uint16_t distance_codes[deflate_alphabet::distance_symbols];
        canonical_codes(lengths, deflate_alphabet::literal_symbols, literal_codes);
        canonical_codes(lengths + deflate_alphabet::literal_symbols, deflate_alphabet::distance_symbols,
                        distance_codes);
        unsigned literal_count = deflate_alphabet::literal_symbols;
        while (literal_count > 257 && lengths[literal_count - 1] == 0)
            --literal_count;
        unsigned distance_count = deflate_alphabet::distance_symbols;
        while (distance_count > 1 && lengths[deflate_alphabet::literal_symbols + distance_count - 1] == 0)
            --distance_count;

        // Both length lists, back to back and run-length coded (RFC 1951 3.2.7).
        std::vector<std::uint8_t> sent(lengths, lengths + literal_count);
        sent.insert(sent.end(), lengths + deflate_alphabet::literal_symbols,
                    lengths + deflate_alphabet::literal_symbols + distance_count);
        std::vector<std::pair<std::uint8_t, std::uint8_t>> runs; // symbol, extra value
        std::vector<std::uint32_t> length_frequencies(19, 0);
        const auto emit = [&](std::uint8_t symbol, std::uint8_t extra) {
            runs.push_back({symbol, extra});
            ++length_frequencies[symbol];
        };
        for (std::size_t at = 0; at < sent.size();) {
            const std::uint8_t value = sent[at];
            std::size_t run = 1;
            while (at + run < sent.size() && sent[at + run] == value)
                ++run;
            at += run;
            if (value == 0) {
                while (run >= 11) {
                    const std::size_t taken = std::min<std::size_t>(run, 138);
                    emit(18, static_cast<std::uint8_t>(taken - 11));
                    run -= taken;
                }
                if (run >= 3) {
                    emit(17, static_cast<std::uint8_t>(run - 3));
                    run = 0;
                }
                for (; run > 0; --run)
                    emit(0, 0);
                continue;
            }
            emit(value, 0);
            --run;
            while (run >= 3) {
                const std::size_t taken = std::min<std::size_t>(run, 6);
                emit(16, static_cast<std::uint8_t>(taken - 3));
                run -= taken;
            }
            for (; run > 0; --run)
                emit(value, 0);
        }
        ensure_two(length_frequencies);
        std::uint8_t length_lengths[19] = {};
        huffman_lengths(length_frequencies, 7, length_lengths);
        std::uint16_t length_codes[19];
        canonical_codes(length_lengths, 19, length_codes);
        unsigned order_count = 19;
        while (order_count > 4 && length_lengths[code_length_order[order_count - 1]] == 0)
            --order_count;

        put(last ? 1 : 0, 1);
        put(2, 2); // dynamic codes
        put(literal_count - 257, 5);
        put(distance_count - 1, 5);
        put(order_count - 4, 4);
        for (unsigned index = 0; index < order_count; ++index)
            put(length_lengths[code_length_order[index]], 3);
        static const unsigned extra_bits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
        for (const auto& [symbol, extra] : runs) {
            put(length_codes[symbol], length_lengths[symbol]);
            put(extra, extra_bits[symbol]);
        }

        for (const std::uint32_t token : tokens_) {
            if ((token & match_flag) == 0) {
                put(literal_codes[token], lengths[token]);
                continue;
            }
            const std::size_t length = token >> 16 & 0x1FF;
            const std::size_t distance = (token & 0xFFFF) + 1;
            const deflate_alphabet::symbol size = alphabet.length(length);
            put(literal_codes[size.code], lengths[size.code]);
            put(size.extra, size.extra_bits);
            const deflate_alphabet::symbol back = deflate_alphabet::distance(distance);
            put(distance_codes[back.code], lengths[deflate_alphabet::literal_symbols + back.code]);
            put(back.extra, back.extra_bits);
        }
        put(literal_codes[deflate_alphabet::end_of_block], lengths[deflate_alphabet::end_of_block]);
        tokens_.clear();
        std::fill(literal_frequencies_.begin(), literal_frequencies_.end(), 0);
        std::fill(distance_frequencies_.begin(), distance_frequencies_.end(), 0);
    }

    void put(std::uint32_t bits, unsigned count) {
        bit_buffer_ |= static_cast<std::uint64_t>(bits) << bit_count_;
        bit_count_ += count;
        while (bit_count_ >= 8) {
            output_.push_back(static_cast<unsigned char>(bit_buffer_));
            bit_buffer_ >>= 8;
            bit_count_ -= 8;
        }
        if (output_.size() >= output_buffer_size && !flush())
            failed_ = true;
    }

    bool flush() {
        const bool written = std::fwrite(output_.data(), 1, output_.size(), file_) == output_.size();
        output_.clear();
        return written;
    }

    std::FILE* file_ = nullptr;
    std::vector<unsigned char> output_;
    std::uint64_t bit_buffer_ = 0;
    unsigned bit_count_ = 0;
    bool failed_ = false;
    std::vector<std::uint32_t> tokens_;
    std::vector<std::uint32_t> literal_frequencies_ =
        std::vector<std::uint32_t>(deflate_alphabet::literal_symbols);
    std::vector<std::uint32_t> distance_frequencies_ =
        std::vector<std::uint32_t>(deflate_alphabet::distance_symbols);
    std::size_t pending_ = 0; // bytes of the repeat not yet written
    std::size_t pending_distance_ = 0;
    unsigned char short_repeat_[2] = {};
};

// The temporary files of one conversion, removed when it ends.
class temporary_files {
public:
    temporary_files() = default;
    ~temporary_files() {
        for (const std::string& path : paths_)
            winapi::delete_file(path);
    }
    temporary_files(const temporary_files&) = delete;
    temporary_files& operator=(const temporary_files&) = delete;

    // A new owner-only file beside target; empty when none can be made (logged).
    std::string make(const std::string& target) {
        std::string path;
        const winapi::error_code made = winapi::create_temp_file_beside(target, path);
        if (made != winapi::ERROR_SUCCESS) {
            RV_LOG(rivlet::log::error, "unable to create a temporary file beside '%s': %d", target.c_str(),
                   static_cast<int>(made));
            return std::string();
        }
        paths_.push_back(path);
        return path;
    }

private:
    std::vector<std::string> paths_;
};

class pdf_document {
public:
    pdf_document() : doc_(HPDF_New(nullptr, nullptr)) {}
    ~pdf_document() {
        if (doc_ != nullptr)
            HPDF_Free(doc_);
    }
    pdf_document(const pdf_document&) = delete;
    pdf_document& operator=(const pdf_document&) = delete;

    HPDF_Doc get() const { return doc_; }
    int error() const { return static_cast<int>(HPDF_GetError(doc_)); }

private:
    HPDF_Doc doc_;
};

bool unexpected_end() {
    RV_LOG(rivlet::log::error, "unexpected EOF while reading URF document");
    return false;
}

// Fills count pixels at target with copies of its first pixel, doubling the copied block each time.
void repeat_pixel(unsigned char* target, std::size_t pixel_bytes, std::size_t count) {
    std::size_t filled = pixel_bytes;
    const std::size_t total = pixel_bytes * count;
    while (filled < total) {
        const std::size_t copied = std::min(filled, total - filled);
        std::memcpy(target + filled, target, copied);
        filled += copied;
    }
}

// The lines of one page as the decoder writes them: the line being decoded and the one before, from
// which spans equal to the line above are copied.
class page_lines {
public:
    page_lines(page_stream& image, std::size_t pixel_bytes, std::size_t width)
        : image_(image), pixel_bytes_(pixel_bytes), line_bytes_(pixel_bytes * width) {
        line_.assign(line_bytes_, 0);
        above_.assign(line_bytes_, 0);
    }

    unsigned char* pixel(std::size_t x) { return line_.data() + x * pixel_bytes_; }

    // Writes count pixels from x, which the line holds already; uniform when they are all equal.
    // The cheapest of: more of the pixel just written, a copy of the line above, the pixel once and
    // repeats of it, the pixels as they are.
    void emit(std::size_t x, std::size_t count, bool uniform) {
        const unsigned char* const at = pixel(x);
        const std::size_t bytes = count * pixel_bytes_;
        const unsigned char* const before = x > 0           ? at - pixel_bytes_
                                            : written_line_ ? last_pixel()
                                                            : nullptr;
        if (uniform && before != nullptr && std::memcmp(before, at, pixel_bytes_) == 0) {
            image_.repeat(bytes, pixel_bytes_, at);
        } else if (written_line_ && std::memcmp(above_.data() + x * pixel_bytes_, at, bytes) == 0) {
            image_.repeat(bytes, line_bytes_, at);
        } else if (uniform) {
            image_.literals(at, pixel_bytes_);
            image_.repeat(bytes - pixel_bytes_, pixel_bytes_, at + pixel_bytes_);
        } else {
            image_.literals(at, bytes);
        }
    }

    // The decoded line occurs copies times: once written, then repeated; it becomes the line above.
    // Returns the checksum of all the copies' bytes appended to adler.
    uLong finish_line(std::uint64_t copies, uLong adler) {
        const uLong line_adler =
            adler32(adler32(0, nullptr, 0), line_.data(), static_cast<uInt>(line_bytes_));
        adler = adler32_combine(adler, line_adler, static_cast<z_off_t>(line_bytes_));
        // A line of one colour repeats its pixel: the shortest code, and it runs on into the next line.
        const bool one_colour =
            std::memcmp(line_.data(), line_.data() + pixel_bytes_, line_bytes_ - pixel_bytes_) == 0;
        for (std::uint64_t copy = 1; copy < copies; ++copy) {
            image_.repeat(line_bytes_, one_colour ? pixel_bytes_ : line_bytes_, line_.data());
            adler = adler32_combine(adler, line_adler, static_cast<z_off_t>(line_bytes_));
        }
        line_.swap(above_);
        written_line_ = true;
        return adler;
    }

private:
    const unsigned char* last_pixel() const { return above_.data() + line_bytes_ - pixel_bytes_; }

    page_stream& image_;
    const std::size_t pixel_bytes_;
    const std::size_t line_bytes_;
    std::vector<unsigned char> line_;
    std::vector<unsigned char> above_;
    bool written_line_ = false;
};

// Decodes one page body into image, line by line; every run stays inside its line and every line
// repeat inside the page. False after the failure's log line.
bool decode_page(input_file& input, const urf_page_header& header, page_stream& image) {
    const std::size_t pixel_bytes = header.bpp / 8;
    const std::size_t width = header.width;
    page_lines lines(image, pixel_bytes, width);
    uLong adler = adler32(0, nullptr, 0);
    std::uint64_t row = 0;
    while (row < header.height) {
        unsigned char repeat = 0;
        if (!input.byte(repeat))
            return unexpected_end();
        const std::uint64_t copies = static_cast<std::uint64_t>(repeat) + 1;
        if (row + copies > header.height) {
            RV_LOG(rivlet::log::error, "URF line repeat goes past the end of the page at line %llu",
                   static_cast<unsigned long long>(row));
            return false;
        }
        std::size_t x = 0;
        while (x < width) {
            unsigned char code = 0;
            if (!input.byte(code))
                return unexpected_end();
            unsigned char* const at = lines.pixel(x);
            if (code == 0x80) {
                std::memset(at, 0xFF, (width - x) * pixel_bytes);
                lines.emit(x, width - x, true);
                x = width;
                continue;
            }
            const std::size_t count = code < 0x80 ? std::size_t{code} + 1 : 257 - std::size_t{code};
            if (count > width - x) {
                RV_LOG(rivlet::log::error, "URF run goes past the end of line %llu",
                       static_cast<unsigned long long>(row));
                return false;
            }
            if (code < 0x80) {
                if (!input.read(at, pixel_bytes))
                    return unexpected_end();
                repeat_pixel(at, pixel_bytes, count);
            } else if (!input.read(at, count * pixel_bytes)) {
                return unexpected_end();
            }
            lines.emit(x, count, code < 0x80);
            x += count;
        }
        adler = lines.finish_line(copies, adler);
        row += copies;
    }
    if (!image.finish(static_cast<std::uint32_t>(adler))) {
        RV_LOG(rivlet::log::error, "unable to write a URF page's image");
        return false;
    }
    return true;
}

// Reads an image object's compressed pixels from its file into its stream just before the object is
// written, so that only one page's image is held at a time.
HPDF_STATUS load_image_file(HPDF_Dict image) {
    const auto name = static_cast<HPDF_String>(HPDF_Dict_GetItem(image, image_file_key, HPDF_OCLASS_STRING));
    if (name == nullptr)
        return HPDF_SetError(image->error, HPDF_MISSING_FILE_NAME_ENTRY, 0);
    const std::string path(reinterpret_cast<const char*>(name->value), name->len);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return HPDF_SetError(image->error, HPDF_FILE_OPEN_ERROR, 0);
    std::vector<HPDF_BYTE> buffer(input_buffer_size);
    HPDF_STATUS status = HPDF_OK;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got == 0)
            break;
        status = HPDF_Stream_Write(image->stream, buffer.data(), static_cast<HPDF_UINT>(got));
        if (status != HPDF_OK)
            break;
    }
    if (status == HPDF_OK && std::ferror(file))
        status = HPDF_SetError(image->error, HPDF_FILE_IO_ERROR, 0);
    std::fclose(file);
    return status;
}

HPDF_STATUS write_image_filter(HPDF_Dict, HPDF_Stream stream) {
    return HPDF_Stream_WriteStr(stream, "/Filter /FlateDecode\012");
}

HPDF_STATUS release_image_data(HPDF_Dict image) {
    HPDF_MemStream_FreeData(image->stream);
    return HPDF_OK;
}

// URF colour is sRGB or sGray. sGray has a gamma of 2.2 and the D65 white point: as DeviceGray its
// middle tones would come out darker than the client meant.
bool add_colour_space(HPDF_Doc pdf, HPDF_Dict image, const urf_page_header& header) {
    if (header.bpp != 8)
        return HPDF_Dict_AddName(image, "ColorSpace", "DeviceRGB") == HPDF_OK;
    const HPDF_Array space = HPDF_Array_New(pdf->mmgr);
    if (space == nullptr || HPDF_Dict_Add(image, "ColorSpace", space) != HPDF_OK)
        return false;
    const HPDF_Dict calibration = HPDF_Dict_New(pdf->mmgr);
    if (calibration == nullptr || HPDF_Array_AddName(space, "CalGray") != HPDF_OK ||
        HPDF_Array_Add(space, calibration) != HPDF_OK)
        return false;
    const HPDF_Array white_point = HPDF_Array_New(pdf->mmgr);
    if (white_point == nullptr || HPDF_Dict_Add(calibration, "WhitePoint", white_point) != HPDF_OK)
        return false;
    return HPDF_Array_AddReal(white_point, 0.9505f) == HPDF_OK &&
           HPDF_Array_AddReal(white_point, 1) == HPDF_OK &&
           HPDF_Array_AddReal(white_point, 1.089f) == HPDF_OK &&
           HPDF_Dict_AddReal(calibration, "Gamma", 2.2f) == HPDF_OK;
}

// An image object of the document whose pixels, already deflated, stay in path until the document is
// saved and are then written as they are. The library's own image loaders would hold every page's
// pixels until the save (raw images) or inflate and deflate them again (PNG files). Null on failure.
HPDF_Image make_image(HPDF_Doc pdf, const urf_page_header& header, const std::string& path) {
    const HPDF_Dict image = HPDF_DictStream_New(pdf->mmgr, pdf->xref);
    if (image == nullptr)
        return nullptr;
    image->header.obj_class |= HPDF_OSUBCLASS_XOBJECT;
    // Written by write_image_filter: the library would otherwise compress the stream again.
    image->filter = HPDF_STREAM_FILTER_NONE;
    image->before_write_fn = load_image_file;
    image->write_fn = write_image_filter;
    image->after_write_fn = release_image_data;
    const HPDF_String name = HPDF_String_New(pdf->mmgr, path.c_str(), nullptr);
    if (name == nullptr)
        return nullptr;
    name->header.obj_id |= HPDF_OTYPE_HIDDEN;
    const bool filled =
        HPDF_Dict_Add(image, image_file_key, name) == HPDF_OK &&
        HPDF_Dict_AddName(image, "Type", "XObject") == HPDF_OK &&
        HPDF_Dict_AddName(image, "Subtype", "Image") == HPDF_OK &&
        HPDF_Dict_AddNumber(image, "Width", static_cast<HPDF_INT32>(header.width)) == HPDF_OK &&
        HPDF_Dict_AddNumber(image, "Height", static_cast<HPDF_INT32>(header.height)) == HPDF_OK &&
        add_colour_space(pdf, image, header) && HPDF_Dict_AddNumber(image, "BitsPerComponent", 8) == HPDF_OK;
    return filled ? image : nullptr;
}

// Draws image as large as the page's MediaBox takes it and centred on it: a raster made for another
// paper keeps its shape (an A4 page on Letter is not stretched wider), as URF pixels are square.
bool draw_over_page(HPDF_Page page, HPDF_Image image, const urf_page_header& header) {
    const placement place =
        fit_on_page(header.width, header.height, HPDF_Page_GetWidth(page), HPDF_Page_GetHeight(page));
    return HPDF_Page_GSave(page) == HPDF_OK &&
           HPDF_Page_Concat(page, place.width, 0, 0, place.height, place.x, place.y) == HPDF_OK &&
           HPDF_Page_ExecuteXObject(page, image) == HPDF_OK && HPDF_Page_GRestore(page) == HPDF_OK;
}

// One queued conversion.
struct conversion {
    std::string source;
    std::string target;
    std::int32_t media_id;
    std::function<void(bool)> completion;
};

// The one thread that converts, started on first use and stopped when the process ends; a
// conversion under way then fails at its next page and its completion is dropped.
class converter {
public:
    static converter& instance() {
        static converter one;
        return one;
    }

    ~converter() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        stop_ = true;
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    void submit(conversion work) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error& failure) {
                lock.unlock();
                RV_LOG(rivlet::log::error, "unable to start the URF converter thread: %s", failure.what());
                loop_->dispatch([completion = std::move(work.completion)] { completion(false); });
                return;
            }
        }
        queue_.push_back(std::move(work));
        wake_.notify_one();
    }

private:
    // The run loop is made first, so that it outlives this object.
    converter() : loop_(rivlet::runloop::instance()) {}

    void run() {
        for (;;) {
            conversion work;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_)
                    return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            const bool converted = convert(work.source, work.target, work.media_id, &stop_);
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            loop_->dispatch([completion = std::move(work.completion), converted] { completion(converted); });
        }
    }

    rivlet::smart_ref<rivlet::runloop> loop_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<conversion> queue_;
    bool stopping_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

urf_page_header read_urf_page_header(const unsigned char* data) {
    urf_page_header header;
    header.bpp = data[0];
    header.colorspace = data[1];
    header.duplex = data[2];
    header.quality = data[3];
    header.width = big_endian32(data + 12);
    header.height = big_endian32(data + 16);
    header.resolution = big_endian32(data + 20);
    return header;
}

bool page_supported(const urf_page_header& header) {
    if (header.bpp != 8 && header.bpp != 24)
        return false;
    if (header.width == 0 || header.height == 0 || header.width > max_side_pixels ||
        header.height > max_side_pixels)
        return false;
    return static_cast<std::uint64_t>(header.width) * header.height <= max_page_pixels;
}

placement fit_on_page(std::uint32_t pixels_wide, std::uint32_t pixels_high, float page_width,
                      float page_height) {
    if (pixels_wide == 0 || pixels_high == 0)
        return {0, 0, page_width, page_height};
    const float scale =
        std::min(page_width / static_cast<float>(pixels_wide), page_height / static_cast<float>(pixels_high));
    const float width = static_cast<float>(pixels_wide) * scale;
    const float height = static_cast<float>(pixels_high) * scale;
    return {(page_width - width) / 2, (page_height - height) / 2, width, height};
}

page_size pdf_page_size(std::int32_t media_id) {
    // Indexed by media id.
    static const page_size sizes[] = {
        {595.276f, 841.89f},  // A4
        {419.528f, 595.276f}, // A5
        {298.0f, 419.528f},   // A6
        {310.0f, 626.0f},     // DL
        {612.0f, 1008.0f},    // Legal
        {612.0f, 792.0f},     // Letter
        {297.0f, 684.0f},     // #10 envelope
        {216.0f, 360.0f},     // 3x5
        {252.0f, 360.0f},     // L
        {288.0f, 432.0f},     // 4x6
        {360.0f, 504.0f},     // 5x7
        {841.89f, 1190.551f}, // A3
    };
    constexpr std::int32_t count = static_cast<std::int32_t>(sizeof sizes / sizeof sizes[0]);
    if (media_id < 0 || media_id >= count)
        return sizes[tavrel::printer::media::letter];
    return sizes[media_id];
}

bool convert(const std::string& source, const std::string& target, std::int32_t media_id,
             const std::atomic<bool>* stop) {
    input_file input(source);
    if (!input.is_open()) {
        RV_LOG(rivlet::log::error, "unable to open temp file '%s' for reading", source.c_str());
        return false;
    }
    unsigned char document_header[document_header_size];
    if (!input.read(document_header, sizeof document_header) ||
        std::memcmp(document_header, magic, std::strlen(magic)) != 0) {
        RV_LOG(rivlet::log::error, "unable to read URF doc header");
        return false;
    }
    RV_LOG(rivlet::log::debug, "URF document has %u pages", big_endian32(document_header + 8));

    pdf_document pdf;
    if (pdf.get() == nullptr) {
        RV_LOG(rivlet::log::error, "HPDF_New failed");
        return false;
    }
    if (HPDF_SetCompressionMode(pdf.get(), HPDF_COMP_ALL) != HPDF_OK) {
        RV_LOG(rivlet::log::error, "HPDF_SetCompressionMode() failed: %d", pdf.error());
        return false;
    }
    temporary_files files;
    const page_size size = pdf_page_size(media_id);
    std::uint32_t pages = 0;
    while (!input.at_end()) {
        if (stop != nullptr && stop->load()) {
            RV_LOG(rivlet::log::error, "URF conversion stopped");
            return false;
        }
        if (pages == max_pages) {
            RV_LOG(rivlet::log::error, "URF document has more than %u pages", max_pages);
            return false;
        }
        unsigned char raw_header[page_header_size];
        if (!input.read(raw_header, sizeof raw_header)) {
            RV_LOG(rivlet::log::debug, "unable to read URF page header");
            return false;
        }
        const urf_page_header header = read_urf_page_header(raw_header);
        ++pages;
        const HPDF_Page page = HPDF_AddPage(pdf.get());
        if (page == nullptr) {
            RV_LOG(rivlet::log::debug, "HPDF_AddPage failed: %d", pdf.error());
            return false;
        }
        HPDF_Page_SetWidth(page, size.width);
        HPDF_Page_SetHeight(page, size.height);
        RV_LOG(rivlet::log::debug,
               "URF Page %u( bpp = %d, colorspace = %d, duplex = %d, quality = %d, width = %u, height = %u, "
               "resolution = %u",
               pages, header.bpp, header.colorspace, header.duplex, header.quality, header.width,
               header.height, header.resolution);
        if (!page_supported(header)) {
            RV_LOG(rivlet::log::error, "unsupported URF page %u: bpp = %d, width = %u, height = %u", pages,
                   header.bpp, header.width, header.height);
            return false;
        }

        const std::string image_path = files.make(target);
        if (image_path.empty())
            return false;
        page_stream image_file;
        if (!image_file.open(image_path)) {
            RV_LOG(rivlet::log::error, "unable to write page file '%s'", image_path.c_str());
            return false;
        }
        if (!decode_page(input, header, image_file))
            return false;
        const HPDF_Image image = make_image(pdf.get(), header, image_path);
        if (image == nullptr) {
            RV_LOG(rivlet::log::error, "unable to make the image of URF page %u: %d", pages, pdf.error());
            return false;
        }
        if (!draw_over_page(page, image, header)) {
            RV_LOG(rivlet::log::error, "HPDF_Page_DrawImage() failed: %d", pdf.error());
            return false;
        }
    }

    const std::string written = files.make(target);
    if (written.empty())
        return false;
    if (HPDF_SaveToFile(pdf.get(), written.c_str()) != HPDF_OK) {
        RV_LOG(rivlet::log::error, "HPDF_SaveToFile() failed: %d", pdf.error());
        return false;
    }
    const winapi::error_code replaced = winapi::replace_file(written, target);
    if (replaced != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "unable to replace '%s' with the PDF: %d", target.c_str(),
               static_cast<int>(replaced));
        return false;
    }
    return true;
}

void convert_async(const std::string& source, const std::string& target, std::int32_t media_id,
                   std::function<void(bool converted)> completion) {
    converter::instance().submit(conversion{source, target, media_id, std::move(completion)});
}

} // namespace urf

void URFToPDF(const std::string& spool_path, const rivlet::smart_ref<tavrel::printer::job>& job,
              std::function<void(bool converted)> completion) {
    const rivlet::smart_ref<tavrel::printer::media> paper = job ? job->media() : nullptr;
    const std::int32_t media_id = paper ? paper->type : tavrel::printer::media::letter;
    urf::convert_async(spool_path, spool_path, media_id, std::move(completion));
}

} // namespace airprint
