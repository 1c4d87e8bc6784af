// Built-in sample documents; see PDFSamples.h.
#include "Apps/OVPDF/core/convert/PDFSamples.h"

#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Data/Archive/VZipFile.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstring>

namespace {

// ---- Drawing helpers ----

void AddRect(VPdfPage& page, float x, float y, float width, float height, uint32_t fill) {
    // Fill without outline. A rectangle the path refuses leaves the page unchanged.
    VPdfPath path;
    path.fill = true;
    path.fillColor = fill;
    if (!path.AddRect(x, y, width, height)) return;
    (void)page.AddPath(path);
}

void AddFramedRect(VPdfPage& page, float x, float y, float width, float height, float lineWidth,
                   uint32_t stroke, uint32_t fill) {
    // Outline and fill belong to one path, so a frame and its background share the same edges and
    // are added to the page together.
    VPdfPath path;
    path.stroke = true;
    path.fill = true;
    path.lineWidth = lineWidth;
    path.strokeColor = stroke;
    path.fillColor = fill;
    if (!path.AddRect(x, y, width, height)) return;
    (void)page.AddPath(path);
}

// A run whose width is the text's estimated width at its size.
void AddText(VPdfPage& page, float x, float y, const char* font, float size, uint32_t color, float lineHeight,
             const char* text) {
    VPdfTextRun run;
    run.x = x;
    run.y = y;
    run.fontName = font;
    // Weight is taken from the font name, so "Helvetica-Bold" sets the flag and "Helvetica" or
    // "Courier" does not; callers have no separate argument to keep in step.
    run.bold = strstr(font, "-Bold") != nullptr;
    run.fontSize = size;
    run.color = color;
    run.lineHeight = lineHeight;
    run.text = text;
    // Must follow the assignment of run.text, which it measures.
    run.width = EstimateTextWidth(run.text, size);
    (void)page.AddTextRun(run);
}

// ---- The user guide ----

constexpr const char* kFooterSuffix = "  \xE2\x80\x94  奥凡 PDF 官方指南";

// The total of 3 is written into the text and must change together with the page table in
// WriteSampleUserGuidePdf. The height 806 lies below the lowest content of all three pages, which
// ends at 780.
void AddFooter(VPdfPage& page, int32_t number) {
    const VString footer = VString::Format("Page %d / 3", number) + kFooterSuffix;
    AddText(page, 240, 806, "Helvetica", 9.5f, 0x64748BFF, 11.875f, footer.Data());
}

// One feature box of the first page: x and y are its top left corner in points, with y growing
// downwards. The width and height are the same for all cards and stand in DrawGuidePage1.
struct Card {
    float x, y;
    uint32_t fill, stroke;
    const char* heading;
    const char* text;
};

// Two columns and two rows. With cards of 253 by 92 points, the left column ends at 289 and the
// right begins at 306; the upper row ends at 268 and the lower begins at 284.
const Card kCards[4] = {
    {36, 176, 0xEFF6FFFF, 0x3B82F6FF, "1. 极速多格式渲染引擎",
     "自研 PDF 引擎直接解析页面模型，打开数百页的文档也只需瞬间，ePub、FB2、MOBI、漫画与 XPS "
     "统一转换为同一种页面。"},
    {306, 176, 0xFEFCE8FF, 0xEAB308FF, "2. 专业阅读视图与配色",
     "单页、双页与书本视图随心切换，支持适应页面、宽度与内容，并提供正常、夜间、护眼与绿色四种配色主题。"},
    {36, 284, 0xF0FDF4FF, 0x22C55EFF, "3. 页面批注与无损写回",
     "高亮、下划线、便笺与手绘批注直接写回 PDF 文件，采用增量保存，原有内容一字不改。"},
    {306, 284, 0xFDF2F8FF, 0xEC4899FF, "4. PDF 工具箱与修复",
     "内置合并、拆分、水印、加密解密、导出图片与损坏文件修复等工具，无需联网即可处理文档。"},
};

// Cuts text by character into at most 4 lines of at most 224 points, counting 5.67 points for an
// ASCII byte and 10.08 for any other character (the width estimate at 10.5 points).
int32_t WrapCardText(const char* text, VString* lines) {
    // A card is 253 points wide and its text starts 14 points in; the same margin on the right
    // leaves 225, so 224 fits.
    constexpr float kMaxWidth = 224;
    // The caller's array must have at least this many elements; DrawGuidePage1 passes four.
    constexpr int32_t kMaxLines = 4;
    int32_t count = 0;
    VString line;
    float width = 0;
    const int32_t n = int32_t(strlen(text));
    for (int32_t i = 0; i < n;) {
        const uint8_t lead = uint8_t(text[i]);
        // The lead byte gives the length of the UTF-8 character, so a cut never falls inside one.
        // A stray continuation byte counts as one byte, which keeps the loop moving.
        int32_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + length > n) length = n - i;
        const float advance = lead < 0x80 ? 5.67f : 10.08f;
        // Twenty-two wide characters take 221.76 points and a twenty-third would make 231.84, so
        // it opens the next line. The test for an empty line keeps a character wider than the
        // limit from producing blank lines.
        if (!line.IsEmpty() && width + advance > kMaxWidth) {
            lines[count++] = line;
            // Reached when a fifth line would begin: the rest of the text is dropped without a
            // mark, so longer card texts need checking against this limit.
            if (count == kMaxLines) return count;
            line.Reset();
            width = 0;
        }
        line.AppendBytes(text + i, length);
        width += advance;
        i += length;
    }
    // The loop stores a line when the next character overflows it, so the last, unfinished line is
    // stored here.
    if (!line.IsEmpty() && count < kMaxLines) lines[count++] = line;
    return count;
}

// Positions are fixed points on a 595 by 842 page with margins of 36 (36 + 523 = 559).
// WriteSampleUserGuidePdf repeats some of them for its highlight and outline targets, so moving
// the feature list, its heading or the framed box means changing those too.
void DrawGuidePage1(VPdfPage& page) {
    AddRect(page, 36, 36, 523, 118, 0x0F172AFF);
    // The accent strip lies on the left edge of the banner, so it is added after it.
    AddRect(page, 36, 36, 10, 118, 0xFACC15FF);
    AddText(page, 64, 54, "Helvetica-Bold", 22, 0xFACC15FF, 27.5f, "奥凡 PDF (Orvane PDF Reader v1.0)");
    AddText(page, 64, 88, "Helvetica", 12.5f, 0xE2E8F0FF, 15.625f,
            "Orvane PDF: Fast, Small, Portable, Multi-Format Document Engine");
    AddText(page, 64, 114, "Helvetica", 11, 0x94A3B8FF, 13.75f,
            "Formats: PDF 1.4-1.7 | ePub | FictionBook (.fb2/.fb2z) | MOBI/PRC | Comic (.cbz/.cbt) | XPS | "
            "Markdown");
    for (const Card& card : kCards) {
        AddFramedRect(page, card.x, card.y, 253, 92, 1.2f, card.stroke, card.fill);
        AddText(page, card.x + 14, card.y + 14, "Helvetica-Bold", 13, 0x0F172AFF, 16.25f, card.heading);
        // One slot for each line WrapCardText may return; just the first count of them are drawn.
        VString lines[4];
        const int32_t count = WrapCardText(card.text, lines);
        for (int32_t i = 0; i < count; ++i)
            AddText(page, card.x + 14, card.y + 38 + 16 * float(i), "Helvetica", 10.5f, 0x334155FF, 13.125f,
                    lines[i].Data());
    }
    AddText(page, 36, 402, "Helvetica-Bold", 15, 0x1E3A8AFF, 18.75f,
            "核心特性一览 (Orvane PDF 极速阅读体验)");
    // The second entry is the one the sample highlight covers, and the highlight's note refers to
    // its subject. Reordering the list would separate them.
    static const char* const kFeatures[6] = {
        "• 文件自动重载：文档在外部被修改后自动刷新，阅读位置保持不变。",
        "• 适应内容：自动裁去页边空白，双栏论文在小屏幕上也清晰易读。",
        "• 逐文档记忆：每个文件独立保存页码、缩放、旋转与配色模式。",
        "• 收藏夹：一键收藏当前页面，随时跳回重要段落。",
        "• 全文搜索：逐页检索全部文字，命中结果高亮并显示上下文摘要。",
        "• 键盘操控：常用操作均有快捷键，双手无需离开键盘。",
    };
    // Rows stand 28 points apart from 434, so the sixth is at 574, clear of the box that starts at
    // 624.
    for (int32_t i = 0; i < 6; ++i)
        AddText(page, 44, 434 + 28 * float(i), "Helvetica", 11, 0x1E293BFF, 13.75f, kFeatures[i]);
    AddFramedRect(page, 36, 624, 523, 156, 1, 0x94A3B8FF, 0xF8FAFCFF);
    AddText(page, 52, 640, "Helvetica-Bold", 13, 0x0F172AFF, 16.25f,
            "Velmor Core 能力下沉架构 (velmor/VClasses/File/Document/VPdfFile)");
    AddText(page, 52, 668, "Courier", 10.5f, 0x334155FF, 13.125f,
            "[Apps/OVPDF Web UI]  <-->  [PDFBridge]  <-->  [PDFDocument / PDFToolbox / PDFStore]");
    AddText(page, 52, 692, "Courier", 10.5f, 0x0F766EFF, 13.125f,
            "    |-- VPdfFile: Lexer -> Xref -> Filters -> Loader -> PageModel -> Writer");
    AddText(page, 52, 716, "Courier", 10.5f, 0x0F766EFF, 13.125f,
            "    |-- VZipFile / VTarFile / VXml / VImageDecoder: ePub, FB2, MOBI, CBZ, CBT, XPS");
    AddText(page, 52, 744, "Helvetica", 10, 0x64748BFF, 12.5f,
            "提示：选中工具栏中的批注工具即可在页面上标注，按 Ctrl+S 将批注保存回 PDF 文件。");
    AddFooter(page, 1);
}

void DrawGuidePage2(VPdfPage& page) {
    AddRect(page, 36, 36, 523, 44, 0x1E3A8AFF);
    AddText(page, 52, 50, "Helvetica-Bold", 16, 0xFFFFFFFF, 20, "第 2 章：Orvane PDF 全能键盘快捷键速查表");
    // Each row pairs the keys with what they do. The row count is repeated in the loop below.
    static const char* const kKeys[14][2] = {
        {"Ctrl + O", "打开文档（PDF、ePub、FB2、MOBI、CBZ/CBT、XPS、Markdown 与文本）"},
        {"Ctrl + W", "关闭当前标签页，并记住阅读位置"},
        {"Ctrl + D", "打开文档属性与字体信息对话框"},
        {"Ctrl + F / F3", "聚焦全文搜索框 / 查找下一处"},
        {"Ctrl + G", "打开跳转到指定页码的输入框"},
        {"Ctrl + B", "将当前页面加入收藏夹"},
        {"F12", "显示或隐藏侧边栏"},
        {"F5 / F11", "演示模式 / 全屏显示"},
        {"Ctrl + 6 / 7 / 8", "适应页面 / 适应宽度 / 适应内容"},
        {"Ctrl + 1 / 2 / 3", "单页视图 / 双页视图 / 书本视图"},
        {"r / Shift + r", "顺时针旋转 90 度 / 逆时针旋转 90 度"},
        {"j / k / Space", "向下滚动一行 / 向上滚动一行 / 向下翻一屏"},
        {"n / p / Home / End", "下一页 / 上一页 / 第一页 / 最后一页"},
        {"i", "循环切换正常、夜间反色、羊皮纸与护眼绿配色"},
    };
    // The fourteenth row starts at 100 + 46 * 13 = 698 and ends at 738. One more row would end at
    // 784, still above the footer at 806; two more would run into it.
    for (int32_t j = 0; j < 14; ++j) {
        const float y = 100 + 46 * float(j);
        // Even rows are tinted and odd rows white. Boxes 40 points high at a step of 46 leave gaps
        // of 6.
        AddFramedRect(page, 36, y, 523, 40, 0.8f, 0xE2E8F0FF, j % 2 == 0 ? 0xF8FAFCFF : 0xFFFFFFFF);
        AddText(page, 50, y + 12, "Courier", 11.5f, 0x1D4ED8FF, 14.375f, kKeys[j][0]);
        // The key column is 138 points wide. Its longest entry has 18 characters, about 124 points
        // in Courier at size 11.5, so a longer key text could touch this column.
        AddText(page, 188, y + 12, "Helvetica", 11, 0x1E293BFF, 13.75f, kKeys[j][1]);
    }
    AddFooter(page, 2);
}

void DrawGuidePage3(VPdfPage& page) {
    AddRect(page, 36, 36, 523, 44, 0x0F766EFF);
    AddText(page, 52, 50, "Helvetica-Bold", 16, 0xFFFFFFFF, 20,
            "第 3 章：多格式解析矩阵与 PDF 瑞士军刀工具箱");
    // Seven rows at a step of 38 run from 106 to 334, which keeps them above the toolbox frame at
    // 396.
    static const char* const kFormats[7] = {
        "PDF (.pdf)               \xE2\x80\x94 支持 PDF 1.4-1.7、交叉引用流、对象流与标准加密。",
        "ePub (.epub)             \xE2\x80\x94 按书脊顺序读取章节，保留标题层级。",
        "FictionBook (.fb2/.fb2z) \xE2\x80\x94 读取书名、作者与正文，支持常见俄文与中文编码。",
        "MOBI (.mobi/.prc)        \xE2\x80\x94 解压 PalmDOC 文本并转换为可搜索的页面。",
        "Comic (.cbz/.cbt)        \xE2\x80\x94 按自然顺序排列图片，每张图片一页。",
        "XPS (.xps/.oxps)         \xE2\x80\x94 提取每个固定页面上的文字及其位置。",
        "Markdown (.md/.txt)      \xE2\x80\x94 识别标题与代码块，自动分页排版。",
    };
    for (int32_t j = 0; j < 7; ++j)
        AddText(page, 44, 106 + 38 * float(j), "Helvetica", 11, 0x0F172AFF, 13.75f, kFormats[j]);
    AddFramedRect(page, 36, 396, 523, 360, 1.2f, 0xF59E0BFF, 0xFFFBEBFF);
    AddText(page, 54, 418, "Helvetica-Bold", 14.5f, 0xB45309FF, 18.125f,
            "内置 PDF 工具箱 (PDF Toolbox) 六大实用工具");
    // Drawn inside the frame, which spans 396 to 756: the sixth line stands at 456 + 46 * 5 = 686.
    static const char* const kTools[6] = {
        "1. 合并：将多个 PDF 文件按顺序合并为一个文档。",
        "2. 拆分与提取：按页码范围拆分文档，或提取指定页面。",
        "3. 水印：为每一页加盖文字水印。",
        "4. 加密与解密：设置打开密码，或移除已知密码的保护。",
        "5. 导出：将页面导出为 PNG 图片或纯文本。",
        "6. 修复：重建损坏文件的交叉引用表，尽量找回全部页面。",
    };
    for (int32_t j = 0; j < 6; ++j)
        AddText(page, 54, 456 + 46 * float(j), "Helvetica", 11, 0x334155FF, 13.75f, kTools[j]);
    AddFooter(page, 3);
}

// ---- The comic ----

void DrawComicPage(VPdfPage& page, bool second) {
    // Drawn for a page of 480 by 640 points, the size WriteSampleComicCbz creates: the frame ends
    // at 456 and so leaves 24 points on both sides. Both pages share this layout and differ in
    // background colours and texts.
    AddFramedRect(page, 24, 24, 432, 280, 3, 0x0F172AFF, second ? 0x31102FFF : 0x1E293BFF);
    AddFramedRect(page, 48, 48, 320, 64, 2, 0x0F172AFF, 0xFFFFFFFF);
    // Filled in by hand instead of through AddText, because the width is a fixed 280 points inside
    // the 320-point caption box and not an estimate from the text.
    VPdfTextRun caption;
    caption.x = 64;
    caption.y = 70;
    caption.width = 280;
    caption.lineHeight = 20;
    caption.fontName = "Helvetica-Bold";
    caption.bold = true;
    caption.fontSize = 16;
    caption.color = 0x0F172AFF;
    caption.text = second ? "EPISODE 02: HYPERSPACE JUMP!" : "EPISODE 01: STARLIGHT LAUNCH!";
    (void)page.AddTextRun(caption);
    AddFramedRect(page, 24, 324, 432, 290, 3, 0x0F172AFF, second ? 0xDBEAFEFF : 0xFEF3C7FF);
    VPdfTextRun panel;
    panel.x = 52;
    panel.y = 450;
    panel.width = 360;
    panel.lineHeight = 24;
    panel.fontName = "Helvetica-Bold";
    panel.bold = true;
    panel.fontSize = 18;
    panel.color = 0xB91C1CFF;
    panel.text = second ? "TO BE CONTINUED...  [Page 2/2]" : "CBZ Comic Book Mode (Manga R2L Ready)";
    (void)page.AddTextRun(panel);
    // Kept last, when all paths and runs of the page are in place.
    page.BuildTextAndContentBox();
}

// ---- The two e-books ----

constexpr const char kContainerXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "  <rootfiles>\n"
    "    <rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "  </rootfiles>\n"
    "</container>\n";

// The names here must agree with the archive: container.xml points to OEBPS/content.opf, and the
// manifest's href values are relative to that folder. The spine refers to the manifest items by id
// and sets the reading order.
constexpr const char kContentOpf[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" unique-identifier=\"BookId\">\n"
    "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:opf=\"http://www.idpf.org/2007/opf\">\n"
    "    <dc:title>极简软件设计哲学 (The Art of Minimalist Software)</dc:title>\n"
    "    <dc:creator opf:role=\"aut\">林知远 &amp; Orvane PDF 产品团队</dc:creator>\n"
    "    <dc:language>zh-CN</dc:language>\n"
    "    <dc:identifier id=\"BookId\">urn:uuid:6f1c2a9e-4b7d-4e0a-9c35-2d8f0b1e7a64</dc:identifier>\n"
    "  </metadata>\n"
    "  <manifest>\n"
    "    <item id=\"ch1\" href=\"ch1.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
    "    <item id=\"ch2\" href=\"ch2.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
    "  </manifest>\n"
    "  <spine>\n"
    "    <itemref idref=\"ch1\"/>\n"
    "    <itemref idref=\"ch2\"/>\n"
    "  </spine>\n"
    "</package>\n";

// Two complete XHTML documents joined by one line feed: the archive has no ch2.xhtml, so the
// reader lays both chapters out from this one file.
constexpr const char kChapterXhtml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"zh-CN\">\n"
    "<head><title>第 1 章</title></head>\n"
    "<body>\n"
    "<h1>第 1 章：为什么阅读器应该快如闪电</h1>\n"
    "<h2>1.1 零冗余设计与高密度信息呈现</h2>\n"
    "<p>打开一份文档本应是瞬间的事。读者想看的是内容，而不是启动画面和加载进度条。</p>\n"
    "<p>界面上的每一个像素都应为阅读服务：去掉多余的边框、按钮与动画，让正文占据屏幕的中心。</p>\n"
    "<p>快，不只是速度，更是一种尊重：尊重读者的时间，也尊重他们的专注。</p>\n"
    "</body>\n"
    "</html>\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"zh-CN\">\n"
    "<head><title>第 2 章</title></head>\n"
    "<body>\n"
    "<h1>第 2 章：夜间护眼与专注阅读模式</h1>\n"
    "<h2>2.1 四种阅读色彩空间</h2>\n"
    "<p>• 正常模式：白底黑字，还原文档的本来面目。</p>\n"
    "<p>• 夜间反色：深色背景与浅色文字，在昏暗环境中减少刺眼的光线。</p>\n"
    "<p>• 羊皮纸：柔和的米黄色调，仿佛翻阅一本纸质书。</p>\n"
    "<p>• 护眼绿：淡绿色背景，适合长时间连续阅读。</p>\n"
    "</body>\n"
    "</html>\n";

// Shaped for what the FB2 converter looks for: the first book-title, first-name and last-name,
// then the first body. A chapter's <title><p>...</p></title> becomes a "# " heading line, since
// title opens the mark and the closing p ends the line.
constexpr const char kFictionBook[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\">\n"
    "  <description>\n"
    "    <title-info>\n"
    "      <author>\n"
    "        <first-name>Velmor</first-name>\n"
    "        <last-name>Architecture</last-name>\n"
    "      </author>\n"
    "      <book-title>Velmor Core 零依赖跨平台工程手记 (FB2 电子书示例)</book-title>\n"
    "      <lang>zh</lang>\n"
    "    </title-info>\n"
    "  </description>\n"
    "  <body>\n"
    "    <section>\n"
    "      <title><p>第一章：能力回流与分层铁律</p></title>\n"
    "      <p>框架分为基础、数据、文件与界面几层，上层可以调用下层，下层绝不反向依赖上层。</p>\n"
    "      <p>应用中反复出现的能力会下沉到框架，成为所有程序共享的组件，而不是各自保留一份副本。</p>\n"
    "    </section>\n"
    "    <section>\n"
    "      <title><p>第二章：FictionBook 格式简介</p></title>\n"
    "      <p>FictionBook 是一种基于 XML "
    "的电子书格式，用标签描述书名、作者与章节结构，而把排版交给阅读器。</p>\n"
    "    </section>\n"
    "  </body>\n"
    "</FictionBook>\n";

// EPUB requires the mimetype entry to come first and to be stored uncompressed, hence its place
// and its false flag. Its length of 20 is written out by hand, while the other entries use sizeof
// less one to leave out the terminating NUL.
VByteBuffer BuildSampleEpub() {
    const VZipWriteEntry entries[4] = {
        {"mimetype", reinterpret_cast<const uint8_t*>("application/epub+zip"), 20, false},
        {"META-INF/container.xml", reinterpret_cast<const uint8_t*>(kContainerXml), sizeof(kContainerXml) - 1,
         true},
        {"OEBPS/content.opf", reinterpret_cast<const uint8_t*>(kContentOpf), sizeof(kContentOpf) - 1, true},
        {"OEBPS/ch1.xhtml", reinterpret_cast<const uint8_t*>(kChapterXhtml), sizeof(kChapterXhtml) - 1, true},
    };
    return VZipFile::BuildArchive(entries, 4);
}

// A sample that could not be written is therefore listed with size 0 instead of stopping the
// registration of the others.
int64_t FileSizeOrZero(const VString& path) {
    VFile file;
    if (!file.OpenRead(path.Data())) return 0;
    return file.Size();
}

}  // namespace

// Builds the guide in memory: pages first, then the outline that points into them, then one write
// at the end. Nothing is reported to the caller; on failure there is simply no new file at path.
void WriteSampleUserGuidePdf(const VString& path) {
    VPdfFile pdf;
    if (!pdf.CreateNew("奥凡 PDF (Orvane PDF) \xE2\x80\x94 极速轻量多格式阅读器指南", "Velmor Core Team"))
        return;
    // Starts from a copy of the current information, so fields set by CreateNew survive when the
    // whole structure is handed back.
    VPdfDocumentInfo info = pdf.info;
    info.subject = "Fast, Lightweight, Multi-Format PDF / ePub / FB2 / MOBI / CBZ Reader";
    info.keywords = "Orvane PDF, OVPDF, PDF 1.7, ePub, FB2, MOBI, CBZ, SyncTeX";
    // Fixed timestamps in PDF date syntax, not the clock, so the stored dates do not depend on
    // when the sample is generated.
    info.creationDate = "D:20261104100000+00'00'";
    info.modDate = "D:20261104100000+00'00'";
    pdf.SetDocumentInfo(info);

    // The position in this table is the zero-based page index, while the footers drawn by the
    // functions count from 1. The outline's page numbers follow this order as well.
    void (*const kDraw[3])(VPdfPage&) = {DrawGuidePage1, DrawGuidePage2, DrawGuidePage3};
    for (int32_t i = 0; i < 3; ++i) {
        VPdfPage* page = pdf.GetPage(pdf.AddBlankPage(595, 842));
        // Leaves before Serialize, so a guide with missing pages is never written.
        if (page == nullptr) return;
        kDraw[i](*page);
        if (i == 0) {
            // Covers the second feature line of the first page: that text starts at x 44 and y 434
            // + 28 = 462 and is 13.75 points high, inside the band from 460 to 480.
            VPdfAnnotation highlight;
            highlight.id = "sample_hl_1";
            highlight.type = kVPdfAnnotHighlight;
            highlight.subtype = "Highlight";
            highlight.x = 44;
            highlight.y = 460;
            highlight.width = 490;
            highlight.height = 20;
            highlight.color = 0xFACC1580;
            highlight.author = "Orvane PDF";
            highlight.contents = "双栏论文试试“适应内容”：页边空白自动裁去，文字更大更清晰。";
            highlight.modifiedDate = "D:20261104100000+00'00'";
            (void)pdf.AddAnnotation(0, highlight);
        }
        // Looked up again by index, so nothing rests on the pointer obtained before AddAnnotation.
        // This relies on the new document starting without pages, so that page i is the one just
        // drawn.
        page = pdf.GetPage(i);
        page->BuildTextAndContentBox();
    }

    // An outline target: zero-based page index, height on that page in points, and nesting depth,
    // with 0 for a chapter and 1 for a section under the chapter before it.
    struct Mark {
        const char* title;
        int32_t page;
        float y;
        int32_t level;
    };
    // The heights match the drawing code: 36 is the top of each page's banner, 400 lies just above
    // the feature heading at 402, and 624 is the top edge of the framed box. Order matters, since
    // a level 1 entry belongs to the level 0 entry before it.
    static const Mark kOutline[5] = {
        {"1. 奥凡 PDF 极速阅读器概览", 0, 36, 0},     {"1.1 核心特性概览", 0, 400, 1},
        {"1.2 Velmor Core 下沉架构", 0, 624, 1},      {"2. Orvane PDF 键盘快捷键速查", 1, 36, 0},
        {"3. 多格式解析矩阵与 PDF 工具箱", 2, 36, 0},
    };
    for (const Mark& mark : kOutline) {
        VPdfOutlineEntry entry;
        entry.title = mark.title;
        entry.pageIndex = mark.page;
        entry.targetY = mark.y;
        entry.level = mark.level;
        (void)pdf.AddOutlineEntry(entry);
    }

    const VByteBuffer bytes = pdf.Serialize();
    // An empty result is not written. EnsureBuiltInSamples judges a sample by the existence of its
    // file, so an empty file would keep the guide from being generated again.
    if (!bytes.IsEmpty()) (void)VAtomicWriteBuffer(path, bytes);
}

// Draws the two pages as a temporary PDF, renders each to PNG and packs the images in a ZIP. An
// empty path does nothing, and any failure leaves path untouched.
void WriteSampleComicCbz(const char* path) {
    if (path == nullptr || path[0] == 0) return;
    VPdfFile* pdf = new VPdfFile;
    if (pdf == nullptr) return;
    VByteBuffer png[2];
    // Failures inside this block break out of a loop or leave an image empty instead of returning,
    // so the delete below is reached on every path.
    if (pdf->CreateNew("Comic Generator", "Artist")) {
        for (int32_t i = 0; i < 2; ++i) {
            VPdfPage* page = pdf->GetPage(pdf->AddBlankPage(480, 640));
            if (page == nullptr) break;
            DrawComicPage(*page, i == 1);
        }
        // Rendered at 480 by 640 pixels, one per point of the page. The bound on PageCount covers
        // a document whose second page could not be added.
        for (int32_t i = 0; i < 2 && i < pdf->PageCount(); ++i) {
            // Output of a failed rendering is discarded, so that the test for empty images below
            // catches it.
            if (!pdf->RenderPagePng(i, 480, 640, 0, kVPdfThemeNormal, png[i])) png[i].Reset();
        }
    }
    delete pdf;
    // The comic is written with both pages or not at all.
    if (png[0].IsEmpty() || png[1].IsEmpty()) return;
    // The numeric prefixes keep the pages in order when a reader sorts by name. The entries point
    // into the png buffers, which must therefore live until BuildArchive returns; the PDF they
    // were rendered from is already gone.
    const VZipWriteEntry entries[2] = {
        {"001_cover.png", png[0].Data(), png[0].Size(), false},
        {"002_episode.png", png[1].Data(), png[1].Size(), false},
    };
    const VByteBuffer archive = VZipFile::BuildArchive(entries, 2);
    if (!archive.IsEmpty()) (void)VAtomicWriteBuffer(VString(path), archive);
}

// Does two separate jobs: it recreates any sample file that is missing on every call, and it
// enters the samples in the store once, guarded by the marker file. A deleted sample thus returns
// to the folder without being listed again.
void EnsureBuiltInSamples(VString* guidePath) {
    const VString folder = PDFStore::GetSampleLibraryDir();
    const VString guide = VPathJoin(folder, kSampleGuideFile);
    const VString epub = VPathJoin(folder, kSampleEpubFile);
    const VString fb2 = VPathJoin(folder, kSampleFb2File);
    const VString comic = VPathJoin(folder, kSampleComicFile);
    const VString marker = VPathJoin(folder, kSampleMarkerFile);

    // Existence is the whole test: a file that is present is kept as it is, even if the built-in
    // content has changed since.
    if (!VPathExists(guide.Data())) WriteSampleUserGuidePdf(guide);
    if (!VPathExists(epub.Data())) {
        const VByteBuffer archive = BuildSampleEpub();
        if (!archive.IsEmpty()) (void)VAtomicWriteBuffer(epub, archive);
    }
    if (!VPathExists(fb2.Data())) (void)VAtomicWriteString(fb2, VString(kFictionBook));
    if (!VPathExists(comic.Data())) WriteSampleComicCbz(comic.Data());
    // Set before the early returns below, so the caller gets the path on every call. It is no
    // proof that the file exists, because a failed write is not reported.
    if (guidePath != nullptr) *guidePath = guide;

    // The marker is written before the store is touched, so a registration that is interrupted or
    // fails is not repeated on the next call.
    if (VPathExists(marker.Data())) return;
    (void)VAtomicWriteString(marker, VString("1\n"));
    FileState existing;
    // A guide the store already knows ends the registration. This matters for the last step, which
    // toggles the pin: on a freshly recorded guide it sets it, but on one already pinned it would
    // remove it.
    if (PDFStore::FindFileState(guide, existing)) return;
    (void)PDFStore::RecordOpenedFile(comic, "Space Odyssey Comic (CBZ 漫画示例)", "CBZ",
                                     FileSizeOrZero(comic), 2);
    (void)PDFStore::RecordOpenedFile(fb2, "Velmor Core 零依赖跨平台工程手记", "FB2", FileSizeOrZero(fb2), 1);
    (void)PDFStore::RecordOpenedFile(epub, "极简软件设计哲学 (Minimalist Software)", "EPUB",
                                     FileSizeOrZero(epub), 2);
    (void)PDFStore::RecordOpenedFile(guide, "奥凡 PDF \xE2\x80\x94 极速轻量阅读器指南", "PDF",
                                     FileSizeOrZero(guide), 3);
    (void)PDFStore::TogglePin(guide);
}
