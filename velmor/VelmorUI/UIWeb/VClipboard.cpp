// The desktop clipboard on GTK 3; see VClipboard.h.
#include "velmor/VelmorUI/UIWeb/VClipboard.h"

#include <gtk/gtk.h>

bool VClipboard::SetText(const VString& text) {
    // GTK takes UTF-8 only; a zero byte inside the text is refused here too.
    if (!g_utf8_validate(text.Data(), text.Length(), nullptr)) return false;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return false;
    gtk_clipboard_set_text(clipboard, text.Data(), text.Length());
    // Hands the text to a clipboard manager, when one runs, so that it stays after we exit.
    gtk_clipboard_store(clipboard);
    return true;
}
