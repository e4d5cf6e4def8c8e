// Prints the text on the X display's clipboard (nothing when it holds none) and exits: what a paste into
// another program would get. For the scenarios that check what the app's windows put there.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "keine Anzeige\n");
        return 2;
    }
    // The owner answers at once or never: a clipboard without an owner reads as empty.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text) std::fputs(text, stdout);
    g_free(text);
    return 0;
}
