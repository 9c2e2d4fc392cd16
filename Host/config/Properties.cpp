// Properties: storage, conversions and the text form.
// Numbers are written with std::to_chars and read through ValueText (std::from_chars), so the text does not
// depend on the process locale (a Qt application sets LC_NUMERIC from the environment).
#include "Host/config/Properties.h"

#include "Host/config/ValueText.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>

namespace Veltrano
{
    namespace
    {
        // The names of a "/"-separated path; empty segments ("a//b", a leading "/") are skipped.
        std::vector<std::string> splitPath(const std::string& path)
        {
            std::vector<std::string> names;
            size_t start = 0;
            // After the last segment end is path.size(), so start becomes size() + 1 and the loop
            // ends. For "a//b" the segments are [0,1), the empty [2,2) and [3,4), which gives "a"
            // and "b"; an empty path gives no names.
            while (start <= path.size())
            {
                size_t end = path.find('/', start);
                if (end == std::string::npos)
                    end = path.size();
                if (end > start)
                    names.push_back(path.substr(start, end - start));
                start = end + 1;
            }
            return names;
        }

        // Without a precision std::to_chars writes the shortest text that reads back as the same
        // double: 0.1 becomes "0.1", not "0.10000000000000001". A value therefore does not drift
        // when a record is written and read again.
        std::string formatDouble(double d)
        {
            // NaN is spelled here so that the text does not depend on how the standard library
            // writes it. The sign is kept, and parseValue() looks for exactly "-nan".
            if (std::isnan(d))
                return std::signbit(d) ? "-nan" : "nan";
            // The shortest form of a double takes at most 24 characters, as in
            // "-1.7976931348623157e+308", so the buffer cannot run out and res.ec needs no check.
            char buf[64];
            auto res = std::to_chars(buf, buf + sizeof(buf), d);
            return std::string(buf, res.ptr);
        }

        // The one reading of a typed number (ValueText), so that the text form and every setting read alike.
        std::optional<double> parseDouble(const std::string& text)
        {
            return ValueText::number(text);
        }

        // Sign and magnitude stay apart so that one reading serves both negative numbers and the
        // full range of uint64_t; the caller checks the range of its own type. On failure both
        // outputs are left as they were.
        bool parseInteger(const std::string& text, bool& negative, uint64_t& magnitude)
        {
            const std::optional<ValueText::Whole> whole = ValueText::wholeNumber(text);
            if (!whole)
                return false;
            negative = whole->negative;
            magnitude = whole->magnitude;
            return true;
        }

        // Two NaNs count as equal here, unlike with ==; otherwise a record holding a NaN would
        // differ from its own copy. 0.0 and -0.0 are equal too.
        bool doubleEquals(double a, double b)
        {
            return a == b || (std::isnan(a) && std::isnan(b));
        }

        bool valueEquals(const Properties::Value& a, const Properties::Value& b)
        {
            // The kind is part of the value: int 1 and double 1.0 are different. The std::get
            // calls below also rely on this check, since they throw when the other side holds
            // another kind.
            if (a.index() != b.index())
                return false;
            if (auto da = std::get_if<double>(&a))
                return doubleEquals(*da, std::get<double>(b));
            auto cmp = [](const double* x, const double* y, int n) {
                for (int i = 0; i < n; ++i)
                    if (!doubleEquals(x[i], y[i]))
                        return false;
                return true;
            };
            if (auto va = std::get_if<Eigen::Vector2d>(&a))
                return cmp(va->data(), std::get<Eigen::Vector2d>(b).data(), 2);
            if (auto va = std::get_if<Eigen::Vector3d>(&a))
                return cmp(va->data(), std::get<Eigen::Vector3d>(b).data(), 3);
            if (auto va = std::get_if<Eigen::Matrix4d>(&a))
                return cmp(va->data(), std::get<Eigen::Matrix4d>(b).data(), 16);
            // The kinds left over hold no doubles, so the variant's own comparison is exact for
            // them.
            return a == b;
        }

        bool optionalValueEquals(const std::optional<Properties::Value>& a, const std::optional<Properties::Value>& b)
        {
            if (a.has_value() != b.has_value())
                return false;
            // At this point both sides have a value or neither has, so testing a alone is enough
            // before both are dereferenced.
            return !a || valueEquals(*a, *b);
        }

        // ---- text form ----

        // Length of the well-formed UTF-8 sequence that starts at text[i] (2 to 4), or 0 when there is none:
        // overlong forms, surrogates and code points above U+10FFFF are not well formed.
        size_t utf8SequenceLength(const std::string& text, size_t i)
        {
            const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
            const unsigned char lead = byte(i);
            size_t length = 0;
            unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
            // Lead bytes c0 and c1 could only start overlong forms, 80 to bf are continuation
            // bytes, and f5 upwards lies beyond U+10FFFF; they all end in the last branch with 0.
            if (lead >= 0xc2 && lead <= 0xdf)
                length = 2;
            else if (lead >= 0xe0 && lead <= 0xef)
            {
                length = 3;
                // e0 a0 80 is U+0800, the first code point that needs three bytes, so a smaller
                // second byte would be overlong. ed 9f bf is U+D7FF, the last one before the
                // surrogates.
                if (lead == 0xe0)
                    low = 0xa0;
                else if (lead == 0xed)
                    high = 0x9f;
            }
            else if (lead >= 0xf0 && lead <= 0xf4)
            {
                length = 4;
                // f0 90 80 80 is U+10000, the first code point that needs four bytes, and f4 8f bf
                // bf is U+10FFFF, the last one there is.
                if (lead == 0xf0)
                    low = 0x90;
                else if (lead == 0xf4)
                    high = 0x8f;
            }
            else
                return 0;
            // The length is checked before the later bytes are read, so a sequence cut off by the
            // end of the text gives 0 instead of a read past the end.
            if (i + length > text.size())
                return 0;
            if (byte(i + 1) < low || byte(i + 1) > high)
                return 0;
            for (size_t k = 2; k < length; ++k)
                if (byte(i + k) < 0x80 || byte(i + k) > 0xbf)
                    return 0;
            return length;
        }

        // The text form is always valid UTF-8 (records travel as WebSocket text messages, whose peers drop
        // the connection on anything else): every byte outside a well-formed sequence is written escaped.
        std::string quote(const std::string& text)
        {
            static const char hex[] = "0123456789abcdef";
            std::string out = "\"";
            for (size_t i = 0; i < text.size(); ++i)
            {
                const unsigned char c = static_cast<unsigned char>(text[i]);
                switch (c)
                {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    // A well-formed sequence is copied whole. The break leaves the switch, not the
                    // loop, and the loop's own ++i steps over the last byte, hence length - 1: for
                    // c3 a9 two bytes are appended and i moves on by one here and by one in the
                    // loop.
                    if (c >= 0x80)
                    {
                        if (const size_t length = utf8SequenceLength(text, i))
                        {
                            out.append(text, i, length);
                            i += length - 1;
                            break;
                        }
                    }
                    // A byte from 0x80 upwards gets here when no well-formed sequence starts at
                    // it. Only that one byte is escaped and the next is looked at afresh: c3 41
                    // becomes \xc3 followed by a plain A.
                    if (c < 0x20 || c >= 0x7f)
                    {
                        // Two digits are written even for small values (byte 7 gives \x07),
                        // because readText() takes exactly two; a digit that follows in the text
                        // is then not drawn into the escape.
                        out += "\\x";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    }
                    else
                        out += static_cast<char>(c);
                }
            }
            out += '"';
            return out;
        }

        void writeValue(std::ostream& os, const Properties::Value& v)
        {
            // Each value starts with a word for its kind, by which parseValue() chooses how to
            // read on. The words here and there must stay the same.
            std::visit(
                [&os](const auto& x) {
                    using X = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<X, std::monostate>)
                        os << "empty";
                    else if constexpr (std::is_same_v<X, bool>)
                        os << "bool " << (x ? "true" : "false");
                    else if constexpr (std::is_same_v<X, int>)
                        os << "int " << x;
                    else if constexpr (std::is_same_v<X, uint64_t>)
                        os << "uint64 " << x;
                    else if constexpr (std::is_same_v<X, double>)
                        os << "double " << formatDouble(x);
                    else if constexpr (std::is_same_v<X, std::string>)
                        os << "string " << quote(x);
                    else
                    {
                        os << (X::SizeAtCompileTime == 2 ? "vec2" : X::SizeAtCompileTime == 3 ? "vec3" : "mat4");
                        // The numbers go out in storage order, which for Eigen's default matrices
                        // is column by column: the element in row 0, column 3 of a mat4 is number
                        // 12, counted from 0. parseValue() maps them back in the same order.
                        for (int i = 0; i < X::SizeAtCompileTime; ++i)
                            os << ' ' << formatDouble(x.data()[i]);
                    }
                },
                v);
        }

        // The content comes from body because the two call each other: body writes the lines one
        // level deeper and returns here for each sub-record, while name and braces stay at the
        // record's own indent.
        void writeRecord(std::ostream& os, const Properties& p, int depth,
                         const std::function<void(std::ostream&, const Properties&, int)>& body)
        {
            const std::string indent(static_cast<size_t>(depth) * 2, ' ');
            os << indent << "properties " << quote(p.name()) << "\n" << indent << "{\n";
            body(os, p, depth + 1);
            os << indent << "}\n";
        }

        struct Token
        {
            enum Kind { Word, Text, Open, Close, End } kind;
            std::string text;
        };

        class Tokenizer
        {
        public:
            explicit Tokenizer(const std::string& text) : m_text(text) {}

            // False on a malformed token (an unterminated text, a bad escape).
            bool next(Token& token)
            {
                // The cast matters: where char is signed, bytes from 0x80 upwards are negative,
                // and std::isspace is undefined for such values.
                while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
                    ++m_pos;
                // The end is a token, not a failure. The position stays where it is, so a further
                // call gives End again.
                if (m_pos >= m_text.size())
                {
                    token = {Token::End, {}};
                    return true;
                }
                const char c = m_text[m_pos];
                if (c == '{' || c == '}')
                {
                    ++m_pos;
                    token = {c == '{' ? Token::Open : Token::Close, {}};
                    return true;
                }
                if (c == '"')
                    return readText(token);
                const size_t start = m_pos;
                // A word ends at a brace or a quote even without white space between them:
                // param"a" gives the word param and then the text a. The character that ends it is
                // left for the next call.
                while (m_pos < m_text.size() && !std::isspace(static_cast<unsigned char>(m_text[m_pos])) &&
                       m_text[m_pos] != '{' && m_text[m_pos] != '}' && m_text[m_pos] != '"')
                    ++m_pos;
                token = {Token::Word, m_text.substr(start, m_pos - start)};
                return true;
            }

        private:
            // Undoes quote(): starts on the opening quote and stops just after the closing one.
            // The token is written only on success.
            bool readText(Token& token)
            {
                std::string out;
                ++m_pos;
                while (m_pos < m_text.size())
                {
                    const char c = m_text[m_pos++];
                    if (c == '"')
                    {
                        token = {Token::Text, std::move(out)};
                        return true;
                    }
                    if (c != '\\')
                    {
                        // A byte other than a quote or a backslash is taken as it stands, a raw
                        // line break included.
                        out += c;
                        continue;
                    }
                    if (m_pos >= m_text.size())
                        return false;
                    const char e = m_text[m_pos++];
                    switch (e)
                    {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'x':
                    {
                        if (m_pos + 2 > m_text.size())
                            return false;
                        unsigned value = 0;
                        // The range handed over is exactly two characters long and both must be
                        // used up, so \x4g is refused rather than read as 4. The check above keeps
                        // the range inside the text.
                        auto res = std::from_chars(m_text.data() + m_pos, m_text.data() + m_pos + 2, value, 16);
                        if (res.ec != std::errc() || res.ptr != m_text.data() + m_pos + 2)
                            return false;
                        out += static_cast<char>(value);
                        m_pos += 2;
                        break;
                    }
                    default: return false;
                    }
                }
                // The text ended before its closing quote.
                return false;
            }

            // A reference, not a copy: the text has to outlive the tokenizer and the parser that
            // holds it.
            const std::string& m_text;
            size_t m_pos = 0;
        };

        class Parser
        {
        public:
            explicit Parser(const std::string& text) : m_tok(text) {}

            // The parser looks one token ahead: m_cur is the token to be judged next.
            // parseRecord(), parseEntry() and parseValue() start with m_cur on their first token
            // and, on success, leave it on the one after their last. A new entry or kind has to
            // keep to this, or its neighbours read the wrong token.
            std::optional<Properties> parseDocument()
            {
                Properties root;
                if (!advance() || !isWord("properties") || !parseRecord(root, 0))
                    return std::nullopt;
                // Anything after the closing brace of the root makes the whole text fail, so two
                // records in a row are not read as the first one alone.
                if (m_cur.kind != Token::End)
                    return std::nullopt;
                return root;
            }

        private:
            // Records nest at most this deep; a deeper text is refused instead of exhausting the stack.
            static constexpr int maxDepth = 256;

            bool advance() { return m_tok.next(m_cur); }
            bool isWord(const char* w) const { return m_cur.kind == Token::Word && m_cur.text == w; }

            // Unlike the parse functions for records and values, this one and parseNumberWord()
            // leave m_cur on the token they read; the caller advances when it is done.
            bool expectText(std::string& out)
            {
                if (!advance() || m_cur.kind != Token::Text)
                    return false;
                out = m_cur.text;
                return true;
            }

            bool parseNumberWord(double& out)
            {
                if (!advance() || m_cur.kind != Token::Word)
                    return false;
                auto d = parseDouble(m_cur.text);
                if (!d)
                    return false;
                out = *d;
                return true;
            }

            // The current token is "properties"; reads the name and the body, leaves the token after '}'.
            bool parseRecord(Properties& record, int depth)
            {
                // The root has depth 0, so a record at depth 256 is still read and one at depth
                // 257 is refused.
                if (depth > maxDepth)
                    return false;
                std::string name;
                if (!expectText(name) || !advance() || m_cur.kind != Token::Open)
                    return false;
                record.setName(name);
                if (!advance())
                    return false;
                // At the end of the text m_cur is End, which is neither Close nor Word, so a
                // missing brace ends in a failure and not in an endless loop.
                while (m_cur.kind != Token::Close)
                {
                    if (m_cur.kind != Token::Word)
                        return false;
                    if (m_cur.text == "properties")
                    {
                        // The sub-record is added unnamed and gets its name inside parseRecord().
                        // The overload that takes a name refuses an empty one, while this way a
                        // record with an empty name can be read back. Each record has its own
                        // allocation, so sub stays valid while the tree below it grows.
                        Properties* sub = record.addSubProperties(Properties());
                        if (!parseRecord(*sub, depth + 1))
                            return false;
                        continue;
                    }
                    if (!parseEntry(record))
                        return false;
                }
                return advance();
            }

            // One line other than a sub-record; leaves the token after the entry.
            bool parseEntry(Properties& record)
            {
                // A copy, because the advances below overwrite m_cur.
                const std::string what = m_cur.text;
                if (what == "attribute")
                {
                    std::string name, text;
                    if (!expectText(name) || !expectText(text))
                        return false;
                    record.setAttribute(name, text);
                    return advance();
                }
                if (what == "paramattribute")
                {
                    std::string key, name, text;
                    if (!expectText(key) || !expectText(name) || !expectText(text))
                        return false;
                    record.setParamAttribute(key, name, text);
                    return advance();
                }
                if (what == "param")
                {
                    std::string key;
                    Properties::Value value;
                    if (!expectText(key) || !advance() || !parseValue(value))
                        return false;
                    // parseValue leaves the token after the value
                    std::optional<Properties::Value> def;
                    int type = 0;
                    // "default" and "type" may each be missing but are accepted only in this
                    // order, the one toText() writes: param "size" int 3 default int 5 type 2.
                    if (isWord("default"))
                    {
                        Properties::Value d;
                        if (!advance() || !parseValue(d))
                            return false;
                        def = std::move(d);
                    }
                    if (isWord("type"))
                    {
                        if (!advance() || m_cur.kind != Token::Word)
                            return false;
                        bool negative = false;
                        uint64_t magnitude = 0;
                        // With the magnitude capped at 2147483647 both the plain and the negated
                        // value fit an int.
                        if (!parseInteger(m_cur.text, negative, magnitude) || magnitude > 0x7fffffff)
                            return false;
                        type = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
                        if (!advance())
                            return false;
                    }
                    // setEntry() takes the key as it stands, so a slash in it does not lead into
                    // sub-records as it would with setValue(). The type comes second because
                    // setParamType() needs the entry to exist.
                    record.setEntry(key, std::move(value), std::move(def));
                    if (type != 0)
                        record.setParamType(key, type);
                    return true;
                }
                return false;
            }

            // The current token is the type word; leaves the token after the value.
            bool parseValue(Properties::Value& out)
            {
                if (m_cur.kind != Token::Word)
                    return false;
                const std::string type = m_cur.text;
                if (type == "empty")
                {
                    out = std::monostate{};
                    return advance();
                }
                if (type == "string")
                {
                    std::string text;
                    if (!expectText(text))
                        return false;
                    out = std::move(text);
                    return advance();
                }
                if (type == "vec2" || type == "vec3" || type == "mat4")
                {
                    // All numbers are read before out is assigned, so a missing or malformed one
                    // leaves out unchanged. The array has room for the largest kind, the 16
                    // numbers of a mat4.
                    const int n = type == "vec2" ? 2 : type == "vec3" ? 3 : 16;
                    double values[16];
                    for (int i = 0; i < n; ++i)
                        if (!parseNumberWord(values[i]))
                            return false;
                    if (n == 2)
                        out = Eigen::Vector2d(values[0], values[1]);
                    else if (n == 3)
                        out = Eigen::Vector3d(values[0], values[1], values[2]);
                    else
                        out = Eigen::Matrix4d(Eigen::Map<const Eigen::Matrix4d>(values));
                    return advance();
                }
                // The kinds that remain consist of one word each. It is read before the kind is
                // known to exist; an unknown kind is refused by the last branch.
                if (!advance() || m_cur.kind != Token::Word)
                    return false;
                const std::string word = m_cur.text;
                if (type == "bool")
                {
                    if (word != "true" && word != "false")
                        return false;
                    out = word == "true";
                }
                else if (type == "int" || type == "uint64")
                {
                    bool negative = false;
                    uint64_t magnitude = 0;
                    if (!parseInteger(word, negative, magnitude))
                        return false;
                    if (type == "uint64")
                    {
                        if (negative)
                            return false;
                        out = magnitude;
                    }
                    else
                    {
                        // The negative side reaches one further: -2147483648 has the magnitude
                        // 0x80000000, which is allowed only with the minus sign. The negation
                        // below is done in 64 bits because that magnitude does not fit an int.
                        if (magnitude > (negative ? 0x80000000ull : 0x7fffffffull))
                            return false;
                        out = negative ? static_cast<int>(-static_cast<int64_t>(magnitude)) : static_cast<int>(magnitude);
                    }
                }
                else if (type == "double")
                {
                    // The spelling formatDouble() gives a NaN with its sign bit set is matched
                    // here, before the general number reading, so that the sign is kept.
                    auto d = word == "-nan" ? std::optional<double>(-std::numeric_limits<double>::quiet_NaN())
                                            : parseDouble(word);
                    if (!d)
                        return false;
                    out = *d;
                }
                else
                    return false;
                return advance();
            }

            Tokenizer m_tok;
            Token m_cur{Token::End, {}};
        };
    }

    Properties::Properties(std::string name) : m_name(std::move(name)) {}

    // The index can be copied as it is because it holds positions in m_entries, not pointers.
    // Sub-records are owned one by one, so each is copied with the whole tree below it and the two
    // records share nothing.
    Properties::Properties(const Properties& other)
        : m_name(other.m_name), m_entries(other.m_entries), m_index(other.m_index),
          m_paramAttributes(other.m_paramAttributes), m_attributes(other.m_attributes)
    {
        m_sub.reserve(other.m_sub.size());
        for (const auto& s : other.m_sub)
            m_sub.push_back(std::make_unique<Properties>(*s));
    }

    Properties::Properties(Properties&& other) noexcept = default;

    Properties& Properties::operator=(const Properties& other)
    {
        if (this != &other)
        {
            // The copy is complete before anything of this record is given up. other may be one of
            // its own sub-records, which the assignment destroys, and a copy that throws leaves
            // this record unchanged.
            Properties copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    Properties& Properties::operator=(Properties&& other) noexcept = default;
    Properties::~Properties() = default;

    Properties::Entry* Properties::find(const std::string& key)
    {
        // The key is looked up as it stands, without splitting it at slashes; only setValue() and
        // value() treat it as a path.
        auto it = m_index.find(key);
        return it == m_index.end() ? nullptr : &m_entries[it->second];
    }

    const Properties::Entry* Properties::find(const std::string& key) const
    {
        auto it = m_index.find(key);
        return it == m_index.end() ? nullptr : &m_entries[it->second];
    }

    void Properties::setValue(const std::string& key, Value value, std::optional<Value> defaultValue)
    {
        // The last slash separates the key from the records that lead to it: "a/b/size" sets
        // "size" in sub-record "b" of "a". Records missing on the way are created; where several
        // share a name, the first is used.
        const size_t slash = key.rfind('/');
        if (slash == std::string::npos)
        {
            setEntry(key, std::move(value), std::move(defaultValue));
            return;
        }
        Properties* record = this;
        for (const std::string& name : splitPath(key.substr(0, slash)))
        {
            record = record->subProperties(name, true);
            if (!record)
                return;
        }
        record->setEntry(key.substr(slash + 1), std::move(value), std::move(defaultValue));
    }

    void Properties::setEntry(const std::string& key, Value value, std::optional<Value> defaultValue)
    {
        // An existing entry keeps its position and its type. Its default is replaced along with
        // the value, so passing none removes the earlier default.
        if (Entry* e = find(key))
        {
            e->value = std::move(value);
            e->defaultValue = std::move(defaultValue);
            return;
        }
        // The size before the push is the position the new entry gets (0 for the first), so the
        // index has to be written first.
        m_index.emplace(key, m_entries.size());
        m_entries.push_back(Entry{key, std::move(value), std::move(defaultValue), 0});
    }

    // The pointer leads into the record's own storage; do not hold on to it across a change to the
    // entries.
    const Properties::Value* Properties::value(const std::string& key) const
    {
        const size_t slash = key.rfind('/');
        if (slash == std::string::npos)
        {
            const Entry* e = find(key);
            return e ? &e->value : nullptr;
        }
        const std::string leaf = key.substr(slash + 1);
        // Several records may match the path, and the first one that holds the key answers. With
        // two sub-records "camera" of which only the second has "size", "camera/size" finds the
        // second one's value.
        for (const Properties* record : subPropertiesAll(key.substr(0, slash)))
        {
            if (const Entry* e = record->find(leaf))
                return &e->value;
        }
        return nullptr;
    }

    std::optional<Properties::Value> Properties::defaultValue(const std::string& key) const
    {
        const Entry* e = find(key);
        return e ? e->defaultValue : std::nullopt;
    }

    bool Properties::removeParam(const std::string& key)
    {
        auto it = m_index.find(key);
        if (it == m_index.end())
            return false;
        // The position is saved first because erasing from the index invalidates the iterator.
        const size_t position = it->second;
        m_index.erase(it);
        // Removing b from a, b, c moves c from position 2 to 1, and the loop below sets its index
        // to 1. Without it find() would return the wrong entry or reach past the end.
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(position));
        // The later entries moved up by one.
        for (size_t i = position; i < m_entries.size(); ++i)
            m_index[m_entries[i].key] = i;
        return true;
    }

    std::vector<std::string> Properties::params() const
    {
        std::vector<std::string> keys;
        keys.reserve(m_entries.size());
        for (const auto& e : m_entries)
            keys.push_back(e.key);
        return keys;
    }

    std::vector<std::string> Properties::paramsRecursive() const
    {
        // The record's own keys come first, then those of each sub-record, depth first, with the
        // path in front in the form value() takes. Sub-records of the same name yield the same
        // path more than once.
        std::vector<std::string> keys = params();
        for (const auto& sub : m_sub)
        {
            for (const std::string& key : sub->paramsRecursive())
                keys.push_back(sub->name() + "/" + key);
        }
        return keys;
    }

    void Properties::setParamType(const std::string& key, int type)
    {
        // For a key without an entry nothing is stored, so the value has to be set before its
        // type.
        if (Entry* e = find(key))
            e->type = type;
    }

    int Properties::paramType(const std::string& key) const
    {
        const Entry* e = find(key);
        return e ? e->type : 0;
    }

    void Properties::setParamAttributes(const std::string& key, const Attributes& attributes)
    {
        // An empty set removes the key instead of storing an empty map, which would make isEmpty()
        // false and two otherwise equal records differ.
        if (attributes.empty())
            m_paramAttributes.erase(key);
        else
            m_paramAttributes[key] = attributes;
    }

    void Properties::setParamAttributes(const std::string& key, const std::string& text)
    {
        // Reads name: 'text' pairs separated by blanks or commas, for example label: 'Size, mm'
        // tooltip: 'Width'. The pairs found replace all earlier attributes of the key; when none
        // is found, those are removed.
        Attributes attributes;
        size_t pos = 0;
        const auto skipBlanks = [&] {
            while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ','))
                ++pos;
        };
        for (skipBlanks(); pos < text.size(); skipBlanks())
        {
            const size_t colon = text.find(':', pos);
            // Where the text stops following the pattern the reading ends; the pairs before that
            // point are kept and the rest is dropped.
            if (colon == std::string::npos)
                break;
            std::string name = text.substr(pos, colon - pos);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            // The value runs from one quote to the next, so commas and colons inside it belong to
            // it. There is no escape: a quote cannot be part of a value.
            const size_t open = text.find('\'', colon + 1);
            if (open == std::string::npos)
                break;
            const size_t close = text.find('\'', open + 1);
            if (close == std::string::npos)
                break;
            if (!name.empty())
                attributes[name] = text.substr(open + 1, close - open - 1);
            pos = close + 1;
        }
        setParamAttributes(key, attributes);
    }

    void Properties::setParamAttribute(const std::string& key, const std::string& attribute, const std::string& text)
    {
        // Adds to the key's attributes or replaces one of them and leaves the others. The key
        // needs no entry, so the parser may meet attributes before or without the value.
        m_paramAttributes[key][attribute] = text;
    }

    Properties::Attributes Properties::paramAttributes(const std::string& key) const
    {
        auto it = m_paramAttributes.find(key);
        return it == m_paramAttributes.end() ? Attributes() : it->second;
    }

    std::optional<std::string> Properties::attribute(const std::string& attribute) const
    {
        auto it = m_attributes.find(attribute);
        if (it == m_attributes.end())
            return std::nullopt;
        return it->second;
    }

    // The pointers are not owned by the caller. They stay valid while sub-records are added, and
    // end with clear(), an assignment to this record or its destruction.
    std::vector<Properties*> Properties::subProperties() const
    {
        std::vector<Properties*> out;
        out.reserve(m_sub.size());
        for (const auto& s : m_sub)
            out.push_back(s.get());
        return out;
    }

    Properties* Properties::subProperties(const std::string& name, bool create)
    {
        for (const auto& s : m_sub)
            if (s->name() == name)
                return s.get();
        // With create set, a missing sub-record is added at the end; an empty name still gives
        // null because addSubProperties() refuses it.
        return create ? addSubProperties(name) : nullptr;
    }

    const Properties* Properties::subProperties(const std::string& name) const
    {
        for (const auto& s : m_sub)
            if (s->name() == name)
                return s.get();
        return nullptr;
    }

    std::vector<Properties*> Properties::subPropertiesAll(const std::string& path) const
    {
        std::vector<Properties*> level;
        const std::vector<std::string> names = splitPath(path);
        // An empty path, or one made of slashes only, names no record and gives an empty list, not
        // this record.
        if (names.empty())
            return level;
        for (const auto& s : m_sub)
            if (s->name() == names.front())
                level.push_back(s.get());
        // The search goes level by level and keeps every match: for "a/b" with two records "a"
        // that each hold one "b", both are returned, in the order of their parents. As soon as no
        // record matches, the list stays empty to the end.
        for (size_t i = 1; i < names.size(); ++i)
        {
            std::vector<Properties*> next;
            for (const Properties* record : level)
                for (const auto& s : record->m_sub)
                    if (s->name() == names[i])
                        next.push_back(s.get());
            level = std::move(next);
        }
        return level;
    }

    Properties* Properties::addSubProperties(const std::string& name)
    {
        // A path could never lead to an unnamed record, since splitPath() skips empty segments.
        if (name.empty())
            return nullptr;
        m_sub.push_back(std::make_unique<Properties>(name));
        return m_sub.back().get();
    }

    Properties* Properties::addSubProperties(const Properties& record)
    {
        // The copy is finished before the list changes, so the record passed in may be this one or
        // one of its sub-records.
        m_sub.push_back(std::make_unique<Properties>(record));
        return m_sub.back().get();
    }

    void Properties::copyFrom(const Properties& other)
    {
        // Copying a record into itself goes through a copy, because the last loop would otherwise
        // append to the list it is walking over. The outcome is that the sub-records are there
        // twice.
        if (&other == this)
        {
            Properties copy(other);
            copyFrom(copy);
            return;
        }
        for (const auto& e : other.m_entries)
        {
            // setEntry() does not carry the type, so it is set separately, and the other record's
            // type wins even when it is 0. A default set here is likewise removed when the other
            // entry has none.
            setEntry(e.key, e.value, e.defaultValue);
            setParamType(e.key, e.type);
        }
        // Attributes are merged one by one; setParamAttributes() would drop those that only this
        // record has.
        for (const auto& [key, attributes] : other.m_paramAttributes)
            for (const auto& [name, text] : attributes)
                m_paramAttributes[key][name] = text;
        for (const auto& [name, text] : other.m_attributes)
            m_attributes[name] = text;
        // Sub-records are appended, not merged: one with a name already present becomes a second
        // record of that name, and a lookup by name keeps finding the earlier one.
        for (const auto& s : other.m_sub)
            m_sub.push_back(std::make_unique<Properties>(*s));
    }

    void Properties::clear()
    {
        // Entries and index have to be emptied together, as the index refers to positions in the
        // entries. The record's name stays.
        m_entries.clear();
        m_index.clear();
        m_paramAttributes.clear();
        m_attributes.clear();
        m_sub.clear();
    }

    bool Properties::isEmpty() const
    {
        // The name does not count: a record that has only a name is empty.
        return m_entries.empty() && m_paramAttributes.empty() && m_attributes.empty() && m_sub.empty();
    }

    bool Properties::operator==(const Properties& other) const
    {
        if (m_name != other.m_name || m_entries.size() != other.m_entries.size() ||
            m_paramAttributes != other.m_paramAttributes || m_attributes != other.m_attributes ||
            m_sub.size() != other.m_sub.size())
            return false;
        // The order of the entries does not matter, as each is looked up by key. Keys are unique
        // and the counts are equal, so finding every entry of this record in the other also rules
        // out extra ones there.
        for (const auto& e : m_entries)
        {
            const Entry* o = other.find(e.key);
            if (!o || o->type != e.type || !valueEquals(e.value, o->value) ||
                !optionalValueEquals(e.defaultValue, o->defaultValue))
                return false;
        }
        // Sub-records are compared by position, since names may repeat: the same ones in another
        // order make the records unequal.
        for (size_t i = 0; i < m_sub.size(); ++i)
            if (*m_sub[i] != *other.m_sub[i])
                return false;
        return true;
    }

    std::string Properties::toText() const
    {
        std::ostringstream os;
        // A lambda cannot call itself by name, so it is held in a std::function that it captures
        // by reference. That is sound because body lives until the writing below is done.
        std::function<void(std::ostream&, const Properties&, int)> body = [&body](std::ostream& out,
                                                                                 const Properties& p, int depth) {
            const std::string indent(static_cast<size_t>(depth) * 2, ' ');
            for (const auto& [name, text] : p.m_attributes)
                out << indent << "attribute " << quote(name) << ' ' << quote(text) << '\n';
            for (const auto& e : p.m_entries)
            {
                out << indent << "param " << quote(e.key) << ' ';
                writeValue(out, e.value);
                if (e.defaultValue)
                {
                    out << " default ";
                    writeValue(out, *e.defaultValue);
                }
                // Type 0 is left out, as an entry read without a type gets 0 anyway.
                if (e.type != 0)
                    out << " type " << e.type;
                out << '\n';
            }
            // These get lines of their own, not a part of the param line, because a key can have
            // attributes without having an entry.
            for (const auto& [key, attributes] : p.m_paramAttributes)
                for (const auto& [name, text] : attributes)
                    out << indent << "paramattribute " << quote(key) << ' ' << quote(name) << ' ' << quote(text)
                        << '\n';
            for (const auto& s : p.m_sub)
                writeRecord(out, *s, depth, body);
        };
        writeRecord(os, *this, 0, body);
        return os.str();
    }

    std::optional<Properties> Properties::fromText(const std::string& text)
    {
        // The parser only refers to the text, which is enough as it lives no longer than this
        // statement. A failure anywhere gives no record at all, never a partly filled one.
        return Parser(text).parseDocument();
    }

    std::optional<std::string> Properties::asText(const Value& v)
    {
        return std::visit(
            [](const auto& x) -> std::optional<std::string> {
                using X = std::decay_t<decltype(x)>;
                // An empty value has no text, which differs from a string value of length zero:
                // that one gives an empty text.
                if constexpr (std::is_same_v<X, std::monostate>)
                    return std::nullopt;
                else if constexpr (std::is_same_v<X, bool>)
                    return std::string(x ? "true" : "false");
                else if constexpr (std::is_same_v<X, int> || std::is_same_v<X, uint64_t>)
                    return std::to_string(x);
                else if constexpr (std::is_same_v<X, double>)
                    return formatDouble(x);
                else if constexpr (std::is_same_v<X, std::string>)
                    return x;
                else
                {
                    // Vectors and matrices become numbers separated by single spaces, in storage
                    // order, the layout parseNumbers() splits again.
                    std::string out;
                    for (int i = 0; i < X::SizeAtCompileTime; ++i)
                    {
                        if (i)
                            out += ' ';
                        out += formatDouble(x.data()[i]);
                    }
                    return out;
                }
            },
            v);
    }

    std::optional<double> Properties::asDouble(const Value& v)
    {
        if (auto d = std::get_if<double>(&v))
            return *d;
        if (auto i = std::get_if<int>(&v))
            return static_cast<double>(*i);
        // A double holds whole numbers exactly only up to 2^53; a larger uint64 may be rounded
        // here. Callers that need every digit use asIntegral().
        if (auto u = std::get_if<uint64_t>(&v))
            return static_cast<double>(*u);
        if (auto t = std::get_if<std::string>(&v))
            return parseDouble(*t);
        // A bool, an empty value, a vector and a matrix do not count as one number.
        return std::nullopt;
    }

    bool Properties::asIntegral(const Value& v, bool& isNegative, uint64_t& magnitude)
    {
        isNegative = false;
        if (auto b = std::get_if<bool>(&v))
        {
            magnitude = *b ? 1 : 0;
            return true;
        }
        if (auto i = std::get_if<int>(&v))
        {
            isNegative = *i < 0;
            // The int is widened before it is negated, because the magnitude of -2147483648 is
            // 2147483648, which an int cannot hold.
            magnitude = isNegative ? static_cast<uint64_t>(-static_cast<int64_t>(*i)) : static_cast<uint64_t>(*i);
            return true;
        }
        if (auto u = std::get_if<uint64_t>(&v))
        {
            magnitude = *u;
            return true;
        }
        if (auto t = std::get_if<std::string>(&v))
            return parseInteger(*t, isNegative, magnitude);
        // Only a double is left to try; for an empty value, a vector or a matrix d is null and the
        // result is false.
        const double* d = std::get_if<double>(&v);
        const std::optional<ValueText::Whole> whole = d ? ValueText::wholeNumber(*d) : std::nullopt;
        if (!whole)
            return false;
        isNegative = whole->negative;
        magnitude = whole->magnitude;
        return true;
    }

    std::vector<double> Properties::parseNumbers(const std::string& text)
    {
        std::vector<double> out;
        // The stream only splits the text at white space; the numbers go through parseDouble(), so
        // the stream's locale has no part in reading them.
        std::istringstream is(text);
        std::string word;
        while (is >> word)
        {
            auto d = parseDouble(word);
            // One unreadable word discards everything, so the list is never a partial one. An
            // empty result can therefore mean a text without words as well as a malformed one.
            if (!d)
                return {};
            out.push_back(*d);
        }
        return out;
    }
}
