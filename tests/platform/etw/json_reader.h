/*
 * Parses one JSON text into a tree of Value nodes so tests can check what the JSON-lines session
 * writes. Parse wraps a Parser over a string_view and calls Document, which demands exactly one
 * value with only whitespace around it. The recursive Parse picks a branch from the first
 * character, and it, String, Number, Eat and Literal all move one shared position, m_Pos. Objects
 * keep their members in a vector in written order, and numbers keep their source text. Any error
 * gives an empty optional rather than a partial tree.
 */
#pragma once
// A small strict JSON reader for checking what the JSON-lines session
// writes: objects keep their member order, numbers keep their text.
#include <standin/text.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jsonread {

// Declared ahead because Value holds a vector of Member before Member is complete, which
// std::vector allows since C++17.
struct Member;

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } Type = Kind::Null;
    bool Bool = false;
    // Holds a number's characters as written (for example, -5 stays "-5"), or a string's unescaped
    // bytes.
    std::string Text; // number text or string value
    std::vector<Value> Items;
    std::vector<Member> Members; // name and value, in the order written

    const Value* Get(std::string_view Key) const;
};

// Not a std::pair: clang cannot instantiate a pair of a class still being
// defined.
struct Member {
    std::string Name;
    Value Val;
};

// Linear search that returns the first member with the key, so with duplicate keys the earlier one
// wins. A non-object has no members and gives null.
inline const Value* Value::Get(std::string_view Key) const
{
    for (auto& [k, v] : Members)
        if (k == Key)
            return &v;
    return nullptr;
}

class Parser {
public:
    // Only a view is kept, so the text must outlive the parser; the Values built copy what they
    // need.
    explicit Parser(std::string_view Text) : m_Text(Text) {}

    // The whole text must be exactly one value (surrounding spaces allowed).
    std::optional<Value> Document()
    {
        Value v;
        Space();
        if (!Parse(v, 0))
            return std::nullopt;
        Space();
        // Anything after the value, such as the second number in "1 2", fails the whole document.
        if (m_Pos != m_Text.size())
            return std::nullopt;
        return v;
    }

private:
    void Space()
    {
        while (m_Pos < m_Text.size() &&
               (m_Text[m_Pos] == ' ' || m_Text[m_Pos] == '\t' || m_Text[m_Pos] == '\r' || m_Text[m_Pos] == '\n'))
            ++m_Pos;
    }
    bool Eat(char c)
    {
        Space();
        if (m_Pos < m_Text.size() && m_Text[m_Pos] == c) {
            ++m_Pos;
            return true;
        }
        return false;
    }
    // Matches at the current position without skipping whitespace; Parse has already called Space.
    bool Literal(std::string_view Word)
    {
        if (m_Text.substr(m_Pos, Word.size()) != Word)
            return false;
        m_Pos += Word.size();
        return true;
    }
    // EncodeUtf8 fills bytes and its result is used as the count to append, so up to four bytes
    // are added.
    static void PutUtf8(std::string& Out, unsigned c)
    {
        char bytes[4];
        Out.append(bytes, standin::text::EncodeUtf8(char32_t(c), bytes));
    }
    // Requires the opening quote at m_Pos itself, which is why the object loop calls Space before
    // reading a key.
    bool String(std::string& Out)
    {
        if (m_Pos >= m_Text.size() || m_Text[m_Pos] != '"')
            return false;
        ++m_Pos;
        while (m_Pos < m_Text.size()) {
            unsigned char c = static_cast<unsigned char>(m_Text[m_Pos++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                // Bytes from 0x80 up pass through unchecked; no UTF-8 validation is done here.
                Out += char(c);
                continue;
            }
            if (m_Pos >= m_Text.size())
                return false;
            char e = m_Text[m_Pos++];
            switch (e) {
            case '"': Out += '"'; break;
            case '\\': Out += '\\'; break;
            case '/': Out += '/'; break;
            case 'b': Out += '\b'; break;
            case 'f': Out += '\f'; break;
            case 'n': Out += '\n'; break;
            case 'r': Out += '\r'; break;
            case 't': Out += '\t'; break;
            case 'u': {
                if (m_Pos + 4 > m_Text.size())
                    return false;
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    char h = m_Text[m_Pos++];
                    v <<= 4;
                    if (h >= '0' && h <= '9') v |= unsigned(h - '0');
                    else if (h >= 'a' && h <= 'f') v |= unsigned(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') v |= unsigned(h - 'A' + 10);
                    else return false;
                }
                PutUtf8(Out, v);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    // Follows the JSON number grammar: an optional minus, an integer part without leading zeros,
    // then an optional fraction and exponent, each needing at least one digit. Text such as 0x1F
    // reads only the 0, and the leftover x then fails in the caller.
    bool Number(std::string& Out)
    {
        size_t start = m_Pos;
        if (m_Pos < m_Text.size() && m_Text[m_Pos] == '-')
            ++m_Pos;
        size_t digits = m_Pos;
        while (m_Pos < m_Text.size() && m_Text[m_Pos] >= '0' && m_Text[m_Pos] <= '9')
            ++m_Pos;
        // "0" passes, but "012" and "-05" fail. When no digit was read, the first test
        // short-circuits, so the index is never read.
        if (m_Pos == digits || (m_Text[digits] == '0' && m_Pos - digits > 1))
            return false;
        if (m_Pos < m_Text.size() && m_Text[m_Pos] == '.') {
            ++m_Pos;
            size_t frac = m_Pos;
            while (m_Pos < m_Text.size() && m_Text[m_Pos] >= '0' && m_Text[m_Pos] <= '9')
                ++m_Pos;
            if (m_Pos == frac)
                return false;
        }
        if (m_Pos < m_Text.size() && (m_Text[m_Pos] == 'e' || m_Text[m_Pos] == 'E')) {
            ++m_Pos;
            if (m_Pos < m_Text.size() && (m_Text[m_Pos] == '+' || m_Text[m_Pos] == '-'))
                ++m_Pos;
            size_t exp = m_Pos;
            while (m_Pos < m_Text.size() && m_Text[m_Pos] >= '0' && m_Text[m_Pos] <= '9')
                ++m_Pos;
            if (m_Pos == exp)
                return false;
        }
        Out.assign(m_Text.substr(start, m_Pos - start));
        return true;
    }
    bool Parse(Value& V, int Depth)
    {
        // Bounds recursion: values nested more than 32 levels below the top fail instead of
        // deepening the stack.
        if (Depth > 32)
            return false;
        Space();
        if (m_Pos >= m_Text.size())
            return false;
        char c = m_Text[m_Pos];
        if (c == '{') {
            ++m_Pos;
            V.Type = Value::Kind::Object;
            // An empty object closes at once. Otherwise members repeat while a comma follows, so a
            // trailing comma fails when String finds no quote.
            if (Eat('}'))
                return true;
            do {
                Space();
                std::string key;
                Value item;
                if (!String(key) || !Eat(':') || !Parse(item, Depth + 1))
                    return false;
                V.Members.push_back({std::move(key), std::move(item)});
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            ++m_Pos;
            V.Type = Value::Kind::Array;
            if (Eat(']'))
                return true;
            do {
                Value item;
                if (!Parse(item, Depth + 1))
                    return false;
                V.Items.push_back(std::move(item));
            } while (Eat(','));
            return Eat(']');
        }
        if (c == '"') {
            V.Type = Value::Kind::String;
            return String(V.Text);
        }
        if (Literal("true")) {
            V.Type = Value::Kind::Bool;
            V.Bool = true;
            return true;
        }
        if (Literal("false")) {
            V.Type = Value::Kind::Bool;
            return true;
        }
        if (Literal("null"))
            return true;
        // Anything not matched above is tried as a number, which also rejects stray tokens.
        V.Type = Value::Kind::Number;
        return Number(V.Text);
    }

    std::string_view m_Text;
    size_t m_Pos = 0;
};

// The temporary parser only needs the text to live through this call.
inline std::optional<Value> Parse(std::string_view Text) { return Parser(Text).Document(); }

} // namespace jsonread
