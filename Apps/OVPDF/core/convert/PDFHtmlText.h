// PDFHtmlText: reduces (X)HTML or FictionBook markup to plain text with the light Markdown marks
// the text layout understands ("# ", "## ", "### " heading lines, "• " list items). One pass over
// the bytes, no parsing: tags are judged by their first 48 bytes, lower-cased.
//
// - comments and declarations are dropped whole, a document type's internal subset and a '>'
//   inside a comment included;
// - script, style and head elements drop the text between their tags (tags inside still count);
// - h1 / title / book-title start "\n# ", h2 / subtitle "\n## ", h3 "\n### ", li "\n• ";
// - closing h1-h3, title, p, div, section, li and the tags br and br/ end the line;
// - the entities &lt; &gt; &amp; &quot; &nbsp; are decoded, any other "&" is copied;
// - CR is dropped; LF becomes one space unless the output is empty or ends with a space or LF.
// The result is not trimmed.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

VString HtmlToPlainText(const char* markup, int32_t length);
