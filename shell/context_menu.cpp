/*
 * Strips the web view's context menu down to its editing items and keeps a separator only where it
 * divides two kept groups. One pass decides each item by its stock action, and every action not
 * listed in edit_item is removed.
 */
#include "shell/context_menu.hpp"

#include <vector>

#include <webkit2/webkit2.h>

namespace shell {
namespace {

bool edit_item(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        // Rich editable content's own formatting.
        case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
        case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
        case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
        case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
        case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool keep_edit_items(WebKitContextMenu* menu) {
    // Copied first: removing an item changes the menu's own list under the walk.
    std::vector<WebKitContextMenuItem*> items;
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) items.push_back(WEBKIT_CONTEXT_MENU_ITEM(i->data));
    // A separator stays only between two kept items.
    bool after_item = false;
    WebKitContextMenuItem* separator = nullptr;
    // Trace for Copy, separator, Back, separator, Paste, separator: the first separator is held
    // and Back goes. The second is dropped because one is already held, Paste clears the hold so
    // the first stays between Copy and Paste, and the last is held and then removed after the
    // loop.
    for (WebKitContextMenuItem* item : items) {
        if (webkit_context_menu_item_is_separator(item)) {
            // A separator before any kept item, or a second one since the last kept item, is
            // removed at once.
            if (!after_item || separator) webkit_context_menu_remove(menu, item);
            else separator = item;
        } else if (!edit_item(webkit_context_menu_item_get_stock_action(item))) {
            webkit_context_menu_remove(menu, item);
        } else {
            after_item = true;
            separator = nullptr;
        }
    }
    // A separator still held here trails the last kept item, with nothing after it to divide.
    if (separator) webkit_context_menu_remove(menu, separator);
    return webkit_context_menu_get_n_items(menu) > 0;
}

}  // namespace shell
