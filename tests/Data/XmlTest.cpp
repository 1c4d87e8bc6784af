/*
 * Checks the XML parser by feeding it short texts and comparing the resulting tree, or the exact
 * error message for a refused text. Parse passes a string's bytes to the parser, and Dump walks
 * the element cursors and flattens the tree into one line to compare. Further cases cover the
 * nesting and attribute limits, byte order marks with UTF-16 input, cursors that point at nothing,
 * and parsing while memory allocation fails. A failed parse must leave no root element behind.
 */
#include "Data/Serialize/VXml.h"

#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Passes an explicit length, so the parser is not given the terminating NUL as part of the text.
bool Parse(VXml& xml, const std::string& text) {
    return xml.Parse(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
}

// Writes the tree as name(attr=value,...)[children] for comparisons.
std::string Dump(VXmlElement e, const std::vector<const char*>& attrs) {
    std::string out;
    // Siblings are walked in the loop and children by recursion, so Dump called on the root also
    // shows further top-level elements.
    for (; e.IsValid(); e = e.NextSibling()) {
        out += e.Name();
        for (const char* a : attrs) {
            const char* v = e.Attribute(a);
            // A missing attribute reads as an empty string on a valid element, so missing and
            // empty attributes are both left out of the dump.
            if (*v) out += std::string("(") + a + "=" + v + ")";
        }
        VXmlElement child = e.FirstChild();
        // The brackets appear just for elements that have children, so "a[b;];" and "a;b;" tell
        // nesting from sequence.
        if (child.IsValid()) out += "[" + Dump(child, attrs) + "]";
        out += ";";
    }
    return out;
}

TEST(Xml, AcceptedDocuments) {
    // Entities are decoded in a single pass: "&amp;amp;" becomes "&amp;" and is not decoded again,
    // and the numeric reference "&#65;" is kept as written.
    struct Case {
        const char* text;
        const char* tree;
    } cases[] = {
        {"<a/>", "a;"},
        {"<?xml version=\"1.0\"?><!-- c --><a b=\"1\"></a>", "a(b=1);"},
        {"<!DOCTYPE r [ <!ENTITY x \"a>b\"> <!-- > --> ]><r><c/><![CDATA[ <skip/> ]]><d x='y'/></r>", ""},
        {"<FixedPage Width=\"816\"><Glyphs UnicodeString=\"A&lt;B &amp;amp; &#65;\" "
         "OriginX=\"1.5\"/></FixedPage>",
         "FixedPage(Width=816)[Glyphs(UnicodeString=A<B &amp; &#65;)(OriginX=1.5);];"},
        {"  <a>\n <b c = \"x\" >text</b>\t<b/></a>  ", "a[b(c=x);b;];"},
        {"<a/><b/>", "a;b;"},
        {"<?pi only?><!-- and a comment -->", ""},
        {"<a b=\"\" c=\"&quot;q&apos;\"/>", "a(c=\"q');"},
    };
    for (const Case& c : cases) {
        VXml xml;
        const bool ok = Parse(xml, c.text);
        // An empty tree has two meanings in the table: with an <r> element the text must be
        // refused, without one it is accepted but holds no element.
        if (std::strlen(c.tree) == 0 && std::strstr(c.text, "<r>")) {
            // single-quoted attribute inside: refused
            EXPECT_FALSE(ok) << c.text;
            EXPECT_STREQ(xml.ErrorMessage(), "Expected attribute value");
            continue;
        }
        ASSERT_TRUE(ok) << c.text << ": " << xml.ErrorMessage();
        EXPECT_EQ(Dump(xml.Root(), {"b", "c", "Width", "UnicodeString", "OriginX"}), c.tree) << c.text;
    }
}

// The '>' inside the quoted entity value and the one inside the comment must not end the DOCTYPE,
// and the element-like text in the CDATA section must not become an element.
TEST(Xml, DeclarationsAndCdataAreSkipped) {
    VXml xml;
    ASSERT_TRUE(Parse(xml, "<?xml version=\"1.0\"?><!DOCTYPE r [ <!ENTITY x \"a>b\"> <!-- > --> ]>"
                           "<r><c/><![CDATA[ <skip/> ]]><d x=\"y\"/></r>"))
        << xml.ErrorMessage();
    EXPECT_EQ(Dump(xml.Root(), {"x"}), "r[c;d(x=y);];");
}

TEST(Xml, Refusals) {
    // Several pairs differ by little but must give their own message, such as a closing name that
    // is shorter or longer than the opening one. Prefix comparison alone would let one of those
    // through.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"<a b='1'/>", "Expected attribute value"},
        {"<a><b/>text</a>", "Expected start tag"},
        {"<abc></ab>", "Unmatched closing tag"},
        {"<ab></abc>", "Unmatched closing tag"},
        {"</a>", "Unexpected end tag"},
        {"text", "Expected start tag"},
        {"<a>", "Expected end-tag start"},
        {"<a><b/>", "Expected start tag"},
        {"<?pi", "Unclosed processing instruction"},
        {"<!-- x", "Unclosed comment"},
        {"<a><![CDATA[ x", "Unclosed CDATA section"},
        {"<!DOCTYPE x [ ", "Unclosed declaration"},
        {"<!DOCTYPE x [ <!-- ", "Unclosed comment in declaration"},
        {"<>", "Error parsing element name"},
        {"<a", "Error parsing element name"},
        {"<a =\"1\"/>", "Error while parsing attributes"},
        {"<a b/>", "Error while parsing attributes"},
        {"<a b=\"1", "Error while parsing attribute string"},
        {"<a b=\"1\"", "Expected start-tag closing"},
        {"<a b=\"1\" ?>", "Error while parsing attributes"},
    };
    for (const Case& c : cases) {
        VXml xml;
        EXPECT_FALSE(Parse(xml, c.text)) << c.text;
        EXPECT_STREQ(xml.ErrorMessage(), c.message) << c.text;
        EXPECT_FALSE(xml.Root().IsValid()) << c.text;
    }
}

// Pins the limit from both sides: 1025 nested elements parse, and one more child inside the
// innermost is refused even though it closes itself.
TEST(Xml, NestingLimit) {
    std::string ok, deep;
    for (int i = 0; i < 1025; ++i) ok += "<e>";
    for (int i = 0; i < 1025; ++i) ok += "</e>";
    VXml a;
    EXPECT_TRUE(Parse(a, ok)) << a.ErrorMessage();
    for (int i = 0; i < 1025; ++i) deep += "<e>";
    deep += "<f/>";
    for (int i = 0; i < 1025; ++i) deep += "</e>";
    VXml b;
    EXPECT_FALSE(Parse(b, deep));
    EXPECT_STREQ(b.ErrorMessage(), "XML nesting too deep");
}

// The attribute holds characters of two, three and four UTF-8 bytes, so the conversion must handle
// single units as well as a surrogate pair.
TEST(Xml, Utf16WithByteOrderMarks) {
    const std::string utf8 = "<a t=\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"><b/></a>";
    // Encode as UTF-16 in both byte orders.
    std::vector<uint16_t> units;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t c = uint8_t(utf8[i]);
        // The lead byte gives the sequence length. The input is a valid literal, so continuation
        // bytes are not checked.
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Drops the length bits of the lead byte: for 0xC3 the mask is 0x1F, leaving 3, and the
        // next byte 0xA9 completes U+00E9.
        if (n > 1) c &= (0xFF >> (n + 1));
        for (int k = 1; k < n; ++k) c = (c << 6) | (uint8_t(utf8[i + k]) & 0x3F);
        i += size_t(n);
        if (c >= 0x10000) {
            // Code points from 0x10000 need two units: 0x1F600 less 0x10000 is 0xF600, which
            // splits into 0xD83D and 0xDE00.
            units.push_back(uint16_t(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(uint16_t(c));
        }
    }
    for (bool little : {true, false}) {
        // The byte order mark is what tells the parser which order follows, so it must match the
        // order used in the loop.
        std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
        for (uint16_t u : units) {
            bytes += char(little ? u & 0xFF : u >> 8);
            bytes += char(little ? u >> 8 : u & 0xFF);
        }
        VXml xml;
        ASSERT_TRUE(Parse(xml, bytes)) << xml.ErrorMessage();
        VXmlElement root = xml.Root();
        // Attribute values come back as UTF-8 whatever the input encoding was.
        EXPECT_STREQ(root.Attribute("t"), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
        EXPECT_STREQ(root.FirstChild().Name(), "b");
    }
    // A mark with no text after it is refused, while a UTF-8 mark in front of an element is
    // skipped.
    VXml bomOnly;
    EXPECT_FALSE(bomOnly.Parse(reinterpret_cast<const uint8_t*>("\xFF\xFE"), 2));
    VXml utf8Bom;
    EXPECT_TRUE(Parse(utf8Bom, "\xEF\xBB\xBF<x/>"));
    EXPECT_STREQ(utf8Bom.Root().Name(), "x");
}

TEST(Xml, AttributeLimitAndCursorEdges) {
    std::string text = "<a";
    // Writes k0 to k69. The first 64 can be looked up; later ones do not fail the parse but read
    // as if they were absent.
    for (int i = 0; i < 70; ++i) text += " k" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
    text += "/>";
    VXml xml;
    ASSERT_TRUE(Parse(xml, text));
    VXmlElement root = xml.Root();
    EXPECT_STREQ(root.Attribute("k0"), "v0");
    EXPECT_STREQ(root.Attribute("k63"), "v63");
    EXPECT_STREQ(root.Attribute("k64"), "");
    EXPECT_STREQ(root.Attribute(nullptr), "");
    // Attribute names are matched with regard to case.
    EXPECT_STREQ(root.Attribute("K0"), "");
    // A cursor that points at nothing returns null for names and attributes, unlike the empty
    // string a valid element gives for an unknown attribute. Callers must test IsValid before
    // using the text.
    VXmlElement none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.Name(), nullptr);
    EXPECT_EQ(none.Attribute("x"), nullptr);
    EXPECT_FALSE(none.FirstChild().IsValid());
    VXml fromText("<r><s/></r>");
    EXPECT_STREQ(fromText.Root().FirstChild().Name(), "s");
    VXml nullText(nullptr);
    EXPECT_FALSE(nullText.Root().IsValid());
    // A failed parse also drops the tree of the earlier successful one, so old cursors must not be
    // relied on after parsing again.
    EXPECT_FALSE(xml.Parse(nullptr, 5));
    EXPECT_FALSE(xml.Root().IsValid());  // the earlier content is gone
}

TEST(Xml, TableGrowthAndAllocationFailure) {
    std::string text = "<r>";
    for (int i = 0; i < 3000; ++i) text += "<i n=\"" + std::to_string(i) + "\"/>";
    text += "</r>";
    VXml xml;
    ASSERT_TRUE(Parse(xml, text));
    // The count is one more than the 3001 elements in the text, so it must not be read as the
    // number of tags.
    EXPECT_EQ(xml.ElementCount(), 3002u);
    int count = 0;
    for (VXmlElement e = xml.Root().FirstChild(); e.IsValid(); e = e.NextSibling()) ++count;
    EXPECT_EQ(count, 3000);
    bool sawFailure = false;
    // Trying several budgets moves the point of failure through the parse. The guard's scope
    // covers the parse alone, so the checks run after it has ended.
    for (int budget = 0; budget < 6; ++budget) {
        VXml small;
        bool ok;
        {
            vtest::VScopedAllocFailure failing(budget);
            ok = Parse(small, text);
        }
        if (!ok) {
            sawFailure = true;
            EXPECT_FALSE(small.Root().IsValid());
        }
    }
    // Guards the test itself: without at least one failure the loop would have proved nothing
    // about cleaning up.
    EXPECT_TRUE(sawFailure);
}

}  // namespace
