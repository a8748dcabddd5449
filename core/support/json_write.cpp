// The JSON writer: serde_json's compact and pretty layouts over an ordered_json.
#include "core/support/json_write.h"

#include <charconv>
#include <cmath>

#include "core/support/text.h"

namespace korvane::json {

// Takes the shortest digits that read back as the same double, then places the decimal point by
// the size of the number. The result has a fraction or an exponent, apart from NaN and the
// infinities, which Dumper::value filters out beforehand.
std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also sees the sign of negative zero, which v < 0 would miss; it comes out as "-0.0".
    if (std::signbit(v)) out += '-';
    if (v == 0) return out + "0.0";

    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buffer, static_cast<size_t>(end - buffer));
    const size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int sci_exponent = 0;
    // std::from_chars does not accept a leading plus, so it is stepped over; a minus is left for
    // it to parse.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), sci_exponent);

    const int length = static_cast<int>(digits.size());
    // 1234.5 arrives as 1.2345e+03: digits 12345, length 5, exponent 3. So k is -1 and kk is 4,
    // and the second branch writes 1234, a point and 5.
    const int k = sci_exponent - (length - 1);  // value = digits * 10^k
    const int kk = length + k;                  // 10^(kk-1) <= value < 10^kk
    // Whole numbers of up to 16 digits: 1e15 has kk 16 and is written out in full with ".0", while
    // 1e16 has kk 17 and becomes "1e16".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void write_escaped(std::string& out, const std::string& raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Malformed bytes are replaced first, since the loop copies everything from 0x80 up unchanged.
    const std::string text = is_valid_utf8(raw) ? raw : utf8_lossy(raw);
    out += '"';
    for (const char ch : text) {
        // Where char is signed, those bytes would be negative, pass the c < 0x20 test and index
        // kHex out of range.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Appends to one buffer while value and container call each other for nested data. take() moves
// the buffer out, so one Dumper serves one document.
class Dumper {
public:
    explicit Dumper(bool pretty) : pretty_(pretty) {}

    void value(const Value& v) {
        switch (v.type()) {
            case Value::value_t::object: container(v, '{', '}'); break;
            case Value::value_t::array: container(v, '[', ']'); break;
            case Value::value_t::string: write_escaped(out_, v.get_ref<const std::string&>()); break;
            case Value::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
            case Value::value_t::number_integer: out_ += std::to_string(v.get<int64_t>()); break;
            case Value::value_t::number_unsigned: out_ += std::to_string(v.get<uint64_t>()); break;
            case Value::value_t::number_float: {
                const double f = v.get<double>();
                // JSON has no word for NaN or the infinities, so they are written as null.
                out_ += std::isfinite(f) ? format_float(f) : "null";
                break;
            }
            default: out_ += "null"; break;
        }
    }

    std::string take() { return std::move(out_); }

private:
    void container(const Value& v, char open, char close) {
        out_ += open;
        // Returning early keeps an empty container as {} or [] in the pretty layout too, with no
        // line break inside.
        if (v.empty()) {
            out_ += close;
            return;
        }
        // Raised before the members and lowered before the closing bracket, so the bracket lines
        // up with the line that opened it.
        ++depth_;
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out_ += ',';
            first = false;
            if (pretty_) {
                out_ += '\n';
                out_.append(depth_ * 2, ' ');
            }
            // Only objects have keys; nlohmann's iterator throws if key() is called on an array.
            if (v.is_object()) {
                write_escaped(out_, it.key());
                out_ += pretty_ ? ": " : ":";
            }
            value(*it);
        }
        --depth_;
        if (pretty_) {
            out_ += '\n';
            out_.append(depth_ * 2, ' ');
        }
        out_ += close;
    }

    bool pretty_;
    size_t depth_ = 0;
    std::string out_;
};

}  // namespace

std::string dump_compact(const Value& value) {
    Dumper d(false);
    d.value(value);
    return d.take();
}

std::string dump_pretty(const Value& value) {
    Dumper d(true);
    d.value(value);
    return d.take();
}


}  // namespace korvane::json
