// The escaping and the string reader checked by a real JavaScript engine (node): every delivery
// script, run with JSON.parse replaced by a recorder, must hand the page the message byte for
// byte; and GetTopLevelString must agree with JSON.parse on valid JSON strings. All cases go to
// one node process.
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include "Base/Text/VUtf.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Reads records {kind byte, u32 length, UTF-8 text}. Kind 'S': run the text as a script with
// JSON.parse recording its argument. Kind 'J': JSON.parse(text).k. Writes per record a byte 1,
// a u32 length and the UTF-8 result, or a byte 0 when there was none.
constexpr char kDriver[] = R"JS(
const fs = require('fs');
const input = fs.readFileSync(process.argv[2]);
const out = [];
const realParse = JSON.parse;
globalThis.window = { __velmorRecv: function (x) {} };
let captured;
const recorder = function (s) { captured = s; return null; };
for (let off = 0; off < input.length;) {
  const kind = input[off];
  const len = input.readUInt32LE(off + 1);
  off += 5;
  const text = input.toString('utf8', off, off + len);
  off += len;
  let result = null;
  if (kind === 0x53) {
    captured = null;
    JSON.parse = recorder;
    try { (0, eval)(text); } catch (e) { captured = null; }
    JSON.parse = realParse;
    result = captured;
  } else {
    try { result = realParse(text).k; } catch (e) { result = null; }
  }
  if (typeof result !== 'string') { out.push(Buffer.from([0])); continue; }
  const b = Buffer.from(result, 'utf8');
  const h = Buffer.alloc(5);
  h[0] = 1;
  h.writeUInt32LE(b.length, 1);
  out.push(h, b);
}
fs.writeFileSync(process.argv[3], Buffer.concat(out));
)JS";

struct NodeBatch {
    std::vector<std::string> inputs;    // record texts
    std::vector<char> kinds;            // 'S' or 'J'
    std::vector<std::string> expected;  // what node must hand back
};

void AddRecord(vtest::Bytes& file, char kind, const std::string& text) {
    file.push_back(uint8_t(kind));
    const uint32_t n = uint32_t(text.size());
    for (int i = 0; i < 4; ++i) file.push_back(uint8_t(n >> (8 * i)));
    file.insert(file.end(), text.begin(), text.end());
}

std::string Utf8(uint32_t codePoint) {
    char bytes[4];
    const int n = VUtf8EncodeChar(codePoint, bytes);
    return std::string(bytes, size_t(n));
}

// A random code point: controls, the JSON specials, 0x7F, the line separators, and every UTF-8
// length.
uint32_t RandomCodePoint(std::mt19937_64& rng) {
    static const uint32_t special[] = {'"', '\\', '/', 0x7F, 0x2028, 0x2029, 0xFEFF, '<', '>', '\''};
    switch (rng() % 8) {
    case 0: return uint32_t(rng() % 0x20);
    case 1: return special[rng() % (sizeof(special) / sizeof(special[0]))];
    case 2: return 0x80 + uint32_t(rng() % (0x800 - 0x80));
    case 3: {
        uint32_t c = 0x800 + uint32_t(rng() % (0x10000 - 0x800));
        return c >= 0xD800 && c <= 0xDFFF ? 0x4E2D : c;
    }
    case 4: return 0x10000 + uint32_t(rng() % (0x110000 - 0x10000));
    default: return 0x20 + uint32_t(rng() % 0x5F);
    }
}

std::string Hex4(uint32_t v, bool upper) {
    char text[8];
    std::snprintf(text, sizeof(text), upper ? "%04X" : "%04x", unsigned(v & 0xFFFF));
    return text;
}

// A valid JSON string literal (quotes included) that JSON.parse reads as the same text that the
// shell's reader gives: no \u0000 and no lone surrogates.
std::string RandomJsonLiteral(std::mt19937_64& rng) {
    static const char* escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
    std::string s = "\"";
    const int pieces = int(rng() % 24);
    for (int i = 0; i < pieces; ++i) {
        switch (rng() % 6) {
        case 0: s += escapes[rng() % 8]; break;
        case 1: {
            uint32_t c = 1 + uint32_t(rng() % 0xFFFF);
            if (c >= 0xD800 && c <= 0xDFFF) c = 0x20AC;
            s += "\\u" + Hex4(c, rng() & 1);
            break;
        }
        case 2: {
            const uint32_t c = uint32_t(rng() % 0x100000);  // above U+FFFF, as a pair
            s += "\\u" + Hex4(0xD800 + (c >> 10), rng() & 1) + "\\u" + Hex4(0xDC00 + (c & 0x3FF), rng() & 1);
            break;
        }
        default: {
            uint32_t c = RandomCodePoint(rng);
            if (c < 0x20 || c == '"' || c == '\\') c = 'x';
            s += Utf8(c);
            break;
        }
        }
    }
    return s + "\"";
}

std::string Script(const std::string& message) {
    const VString script =
        VWebShellWin::BuildDeliveryScript(VString(message.data(), int32_t(message.size())));
    return std::string(script.Data(), size_t(script.Length()));
}

TEST(WebShellNode, DeliveryScriptsAndStringReaderAgreeWithJavaScript) {
    VTEST_REQUIRE_TOOL("node");
    std::vector<std::string> messages = {
        "",
        R"({"t":"res","id":1,"r":{"s":"a\"b\\c"}})",
        "\"\"\\\\\"",
        "</script><script>alert(1)</script>",
        "\x7F\xE2\x80\xA8\xE2\x80\xA9",
        "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \xEF\xBB\xBF",
        "${x}`'\\u0041\\x41",
    };
    std::string controls;
    for (int b = 0; b < 0x20; ++b) controls += char(b);
    messages.push_back(controls);
    for (int b = 0; b < 0x20; ++b) messages.push_back(std::string("a") + char(b) + "b");
    std::mt19937_64 rng(20261214);
    for (int i = 0; i < 100000; ++i) {
        std::string m;
        if (i % 50 == 0) {
            // Long text with rare escapes, which takes the escaper's block-wise path.
            const int n = 16 + int(rng() % 3000);
            for (int k = 0; k < n; ++k)
                m += rng() % 60 == 0 ? Utf8(RandomCodePoint(rng)) : std::string(1, char('a' + rng() % 26));
        } else {
            const int n = int(rng() % 40);
            for (int k = 0; k < n; ++k) m += Utf8(RandomCodePoint(rng));
        }
        messages.push_back(m);
    }

    vtest::Bytes file;
    std::vector<std::string> expected;
    for (const std::string& m : messages) {
        ASSERT_TRUE(VIsValidUtf8(m.data(), m.size()) || m.find('\0') != std::string::npos);
        AddRecord(file, 'S', Script(m));
        expected.push_back(m);
    }
    std::vector<std::string> jsonTexts;
    for (int i = 0; i < 20000; ++i) {
        const std::string literal = RandomJsonLiteral(rng);
        const std::string text =
            (i & 1) ? "{\"k\":" + literal + "}" : "{ \"z\":[\"k\"], \"k\" :\t" + literal + " }";
        jsonTexts.push_back(text);
        AddRecord(file, 'J', text);
    }

    vtest::TempDir dir;
    ASSERT_TRUE(vtest::WriteFile(dir.File("driver.js"), std::string(kDriver)));
    ASSERT_TRUE(vtest::WriteFile(dir.File("in.bin"), file));
    const vtest::ToolResult run =
        vtest::RunTool({"node", dir.File("driver.js"), dir.File("in.bin"), dir.File("out.bin")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    vtest::Bytes out;
    ASSERT_TRUE(vtest::ReadFile(dir.File("out.bin"), out));

    size_t off = 0;
    auto next = [&](std::string* value) {
        if (off >= out.size()) return false;
        if (out[off++] == 0) return false;
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= uint32_t(out[off + size_t(i)]) << (8 * i);
        off += 4;
        value->assign(reinterpret_cast<const char*>(out.data() + off), n);
        off += n;
        return true;
    };
    int failures = 0;
    for (size_t i = 0; i < expected.size() && failures < 10; ++i) {
        std::string got;
        const bool ok = next(&got);
        if (!ok || got != expected[i]) {
            ++failures;
            ADD_FAILURE() << "delivery script " << i
                          << " handed over a different message: " << Script(expected[i]);
        }
    }
    for (size_t i = 0; i < jsonTexts.size() && failures < 10; ++i) {
        std::string got;
        ASSERT_TRUE(next(&got)) << "node refused " << jsonTexts[i];
        const VString ours = VWebShellWin::GetTopLevelString(jsonTexts[i].c_str(), "k");
        if (got != std::string(ours.Data(), size_t(ours.Length()))) {
            ++failures;
            ADD_FAILURE() << "reader differs from JSON.parse on " << jsonTexts[i];
        }
    }
    EXPECT_EQ(off, out.size());
}

// The page side of the bridge in node: requests go out through the WebKit message handler, answers
// settle the promises, events reach every handler.
TEST(WebShellNode, BootstrapScriptSpeaksTheProtocol) {
    VTEST_REQUIRE_TOOL("node");
    std::string program = R"JS(
const posted = [];
globalThis.window = { webkit: { messageHandlers: { velmor: { postMessage: (t) => posted.push(t) } } } };
)JS";
    program += VWebShellWin::BootstrapScript();
    program += R"JS(
(async () => {
  const log = [];
  const a = window.velmor.invoke('pdf.open', { path: 'x' });
  const b = window.velmor.invoke('win.resize');
  window.velmor.on('evt1', (d) => log.push('h1:' + JSON.stringify(d))).on('evt1', () => { throw new Error('x'); })
    .on('evt1', (d) => log.push('h3'));
  log.push(posted.join('|'));
  window.__velmorRecv(JSON.parse('{"t":"res","id":1,"r":{"ok":true}}'));
  window.__velmorRecv(JSON.parse('{"t":"err","id":2,"c":"EBADEDGE","e":""}'));
  window.__velmorRecv(JSON.parse('{"t":"res","id":77,"r":1}'));
  window.__velmorRecv(JSON.parse('{"t":"evt","n":"evt1","d":[1]}'));
  log.push(JSON.stringify(await a));
  try { await b; } catch (e) { log.push(e.message + '/' + e.code); }
  console.log(log.join('\n'));
})();
)JS";
    vtest::TempDir dir;
    ASSERT_TRUE(vtest::WriteFile(dir.File("page.js"), program));
    const vtest::ToolResult run = vtest::RunTool({"node", dir.File("page.js")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(std::string(run.out.begin(), run.out.end()),
              "{\"t\":\"req\",\"id\":1,\"m\":\"pdf.open\",\"a\":{\"path\":\"x\"}}|"
              "{\"t\":\"req\",\"id\":2,\"m\":\"win.resize\",\"a\":{}}\n"
              "h1:[1]\nh3\n{\"ok\":true}\nEBADEDGE/EBADEDGE\n");
}

}  // namespace
