// PDFHtmlText: reduces (X)HTML or FictionBook markup to plain text with the light Markdown marks
// the text layout understands ("# ", "## ", "### " heading lines, "• " list items). One pass over
// the bytes, no parsing: tags are judged by their first 48 bytes, lower-cased.
//
// - comments and declarations are dropped whole, a document type's internal subset and a '>'
//   inside a comment included;
// - tags are told by their names ("br", "br/" and "br class=..." alike);
// - script, style and head elements drop what lies between their tags, marks of tags inside too;
// - h1 / title / book-title start "\n# ", h2 / subtitle "\n## ", h3 "\n### ", li "\n• ";
// - closing h1-h6, title, subtitle, p, div, section, li, tr, table, blockquote, pre, dt, dd,
//   caption, figcaption, header, footer and FictionBook's verse lines, stanzas and text-author,
//   and the tags br, hr and empty-line end the line; closing td and th leave a space, so that
//   neighbouring cells never run together;
// - the entities &lt; &gt; &amp; &quot; &apos; &nbsp; and character references ("&#233;",
//   "&#x2014;") are decoded, any other "&" is copied;
// - CR is dropped; LF becomes one space unless the output is empty or ends with a space or LF.
// The result is not trimmed.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

VString HtmlToPlainText(const char* markup, int32_t length);
