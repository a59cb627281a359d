#pragma once
// The web view's own context menu is a browser's (Back, Reload, "Open Image in New Window"):
// an application's page gets none of it. Only a field the person types in keeps a menu, and
// that with its edit items alone.
typedef struct _WebKitContextMenu WebKitContextMenu;

namespace shell {

// Removes every item but the edit ones (cut, copy, paste, select all, input methods, …) and the
// separators between them. False when nothing is left to show.
bool keep_edit_items(WebKitContextMenu* menu);

}  // namespace shell
