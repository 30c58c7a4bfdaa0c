// Reading the help library: JSON written by tools/help_compiler.py.

#include "platform/pm/help_library.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <filesystem>

namespace pm {

// Turns a library's JSON into panels and index entries held in memory, and works out which paths
// to try for it. A caller takes the paths in order and hands each to the reader until one
// succeeds. The reader gathers panels before index entries, because each entry's panel number is
// checked against them with the linear search here, in which the first of two equal numbers wins.
const help_panel* help_library::find(USHORT id) const
{
    for (const help_panel& p : panels)
        if (p.id == id)
            return &p;
    return nullptr;
}

namespace {

// A missing or non-numeric value becomes -1 and fails the range check, as 0 does. That check comes
// first so that the cast to int stays in range; the cast then rejects fractions, 12.5 against 12.
bool panel_number(const QJsonValue& v, USHORT& out)
{
    const double d = v.toDouble(-1);
    if (d < 1 || d > 0xFFFF || d != static_cast<int>(d))
        return false;
    out = static_cast<USHORT>(d);
    return true;
}

}  // namespace

bool read_help_library(const std::string& path, help_library& library, std::string& error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read " + path + ": " + file.errorString().toStdString();
        return false;
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse);
    const QJsonObject root = doc.object();
    if (parse.error != QJsonParseError::NoError || root.value("format").toString() != "tarnelio-help") {
        error = path + " is not a help library";
        return false;
    }
    if (root.value("version").toInt() != 1) {
        error = path + " is a help library of another version";
        return false;
    }
    help_library read;
    for (const QJsonValue& v : root.value("panels").toArray()) {
        const QJsonObject o = v.toObject();
        help_panel p;
        if (!panel_number(o.value("id"), p.id)) {
            error = path + " holds a panel without a valid number";
            return false;
        }
        p.title = o.value("title").toString().toStdString();
        p.html = o.value("html").toString().toStdString();
        read.panels.push_back(std::move(p));
    }
    for (const QJsonValue& v : root.value("index").toArray()) {
        const QJsonObject o = v.toObject();
        help_index_entry e;
        if (!panel_number(o.value("panel"), e.panel) || !read.find(e.panel)) {
            error = path + " has an index entry for a panel it does not hold";
            return false;
        }
        e.term = o.value("term").toString().toStdString();
        read.index.push_back(std::move(e));
    }
    if (read.panels.empty()) {
        error = path + " holds no panels";
        return false;
    }
    // Reached only when every check has passed, so after a failure the caller's library still
    // holds what it held before.
    library = std::move(read);
    return true;
}

std::vector<std::string> help_library_places(const std::string& name)
{
    namespace fs = std::filesystem;
    if (name.find('/') != std::string::npos)
        return {name};
    std::vector<std::string> places;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // For an executable /opt/t/bin/app these are /opt/t/bin itself and the data folder under
        // /opt/t/share. When the link cannot be read, only the installed folder is tried.
        places.push_back((exe.parent_path() / name).string());
        places.push_back((exe.parent_path().parent_path() / "share/tarnelio" / name).string());
    }
    const std::string installed = std::string(TARNELIO_DATA_DIR) + "/" + name;
    // The folder derived from the executable can be the installed one; one path is then not tried
    // twice.
    if (std::find(places.begin(), places.end(), installed) == places.end())
        places.push_back(installed);
    return places;
}

}  // namespace pm
