#include "platform/os/desktop_recent.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace os {

namespace {

struct bookmark_file_free {
    void operator()(GBookmarkFile* b) const { g_bookmark_file_free(b); }
};
struct error_free {
    void operator()(GError* e) const { g_error_free(e); }
};
using error_ptr = std::unique_ptr<GError, error_free>;

std::string take_reason(GError* error)
{
    const error_ptr owned(error);
    return owned ? owned->message : "unknown error";
}

}  // namespace

std::string desktop_recent_path()
{
    // Read each time rather than through g_get_user_data_dir(), which keeps the first
    // answer for the life of the process.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && data_home[0] == '/')
        return std::string(data_home) + "/recently-used.xbel";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/recently-used.xbel";
}

bool add_to_desktop_recent(const std::string& path, const std::string& mime_type,
                           const std::string& app_name, const std::string& exec,
                           std::string& reason)
{
    GError* error = nullptr;
    gchar* uri_text = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri_text) {
        reason = take_reason(error);
        return false;
    }
    const std::unique_ptr<gchar, decltype(&g_free)> uri(uri_text, g_free);

    const std::string file = desktop_recent_path();
    const std::unique_ptr<GBookmarkFile, bookmark_file_free> bookmarks(g_bookmark_file_new());
    if (!g_bookmark_file_load_from_file(bookmarks.get(), file.c_str(), &error)) {
        // A missing list is started; one that is there but unreadable is somebody's data.
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            reason = file + ": " + take_reason(error);
            return false;
        }
        g_clear_error(&error);
    }
    g_bookmark_file_set_mime_type(bookmarks.get(), uri.get(), mime_type.c_str());
    g_bookmark_file_add_application(bookmarks.get(), uri.get(), app_name.c_str(), exec.c_str());

    gchar* folder = g_path_get_dirname(file.c_str());
    const int made = g_mkdir_with_parents(folder, 0700);
    g_free(folder);
    if (made != 0) {
        reason = file + ": cannot make its folder";
        return false;
    }
    gsize length = 0;
    gchar* data = g_bookmark_file_to_data(bookmarks.get(), &length, &error);
    if (!data) {
        reason = take_reason(error);
        return false;
    }
    // Replaced whole (a reader never sees half a list), and private as the desktop keeps it:
    // the list tells what its user opened.
    const gboolean written = g_file_set_contents_full(file.c_str(), data, static_cast<gssize>(length),
                                                      G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error);
    g_free(data);
    if (!written) {
        reason = file + ": " + take_reason(error);
        return false;
    }
    return true;
}

}  // namespace os
