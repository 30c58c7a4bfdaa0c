/*
 * Checks resources that are already registered when the tests start, looking them up by type and
 * id and comparing their fields with the values expected from the test script. A second suite runs
 * the resource compiler as a separate process on faulty scripts and searches its output for the
 * right error text. The registry is shared by the whole process, so the string that one test adds
 * to it is still there afterwards.
 */
#include "platform/pm/resources.h"
#include "tests/pm/resources_test_ids.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using pm::find_resource;

TEST(Resources, MenuKeepsItsTreeAndTextsInUtf8)
{
    // Menu, accelerator table, help table and icon are all looked up under id 1 in these tests;
    // the template argument decides which of them is meant.
    const pm::menu_resource* menu = find_resource<pm::menu_resource>(1);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->items.size(), 2u);

    const pm::menu_item& file = menu->items[0];
    EXPECT_EQ(file.id, 2000);
    EXPECT_EQ(file.style, MIS_TEXT | MIS_SUBMENU);
    EXPECT_EQ(file.text, "~File");
    ASSERT_EQ(file.submenu.size(), 3u);

    // The tab between label and shortcut stays inside the text and is not split off into a field.
    EXPECT_EQ(file.submenu[0].text, "~Open...\t^O");
    EXPECT_EQ(file.submenu[0].attributes, 0);

    const pm::menu_item& separator = file.submenu[1];
    EXPECT_EQ(separator.style, MIS_SEPARATOR);
    EXPECT_EQ(separator.attributes, MIA_DISABLED);
    EXPECT_EQ(separator.id, 0xFFFF);
    EXPECT_EQ(separator.text, "");

    // Bytes 0x94 0xE1 of code page 437, written as escapes in the script.
    EXPECT_EQ(file.submenu[2].text, "~Größe");
    EXPECT_EQ(file.submenu[2].attributes, MIA_DISABLED);

    EXPECT_EQ(menu->items[1].style, MIS_TEXT);
    EXPECT_TRUE(menu->items[1].submenu.empty());
}

TEST(Resources, AcceleratorsTakeCharactersCodesAndVirtualKeys)
{
    const pm::accel_table* table = find_resource<pm::accel_table>(1);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->entries.size(), 3u);
    // A key given as a character arrives as its ASCII code, 0x6F for 'o'. Flags are compared
    // whole, so an extra bit fails as surely as a missing one.
    EXPECT_EQ(table->entries[0].key, 0x6F);
    EXPECT_EQ(table->entries[0].flags, AF_CHAR | AF_CONTROL);
    EXPECT_EQ(table->entries[0].command, 2001);
    EXPECT_EQ(table->entries[1].key, 0x63);
    EXPECT_EQ(table->entries[1].command, 2004);
    EXPECT_EQ(table->entries[2].key, VK_F3);
    EXPECT_EQ(table->entries[2].flags, AF_VIRTUALKEY | AF_SHIFT);
}

TEST(Resources, HelpTablesKeepTheirOrder)
{
    const pm::help_table* table = find_resource<pm::help_table>(1);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->entries.size(), 2u);
    EXPECT_EQ(table->entries[1].window_id, 1400);
    EXPECT_EQ(table->entries[1].subtable_id, 1500);
    EXPECT_EQ(table->entries[1].extended_panel, 1500);

    const pm::help_subtable* sub = find_resource<pm::help_subtable>(1000);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->items.size(), 2u);
    // Item 2001 stands before 2000, so a table sorted by id would fail here.
    EXPECT_EQ(sub->items[0].item_id, 2001);
    EXPECT_EQ(sub->items[0].panel, 1201);
    EXPECT_EQ(sub->items[1].item_id, 2000);
}

TEST(Resources, DialogTemplateHoldsControlsAndTheirData)
{
    const pm::dialog_template* dlg = find_resource<pm::dialog_template>(1400);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->id, 1400);
    EXPECT_EQ(dlg->caption, "Stärke");  // 0x84 in the script
    EXPECT_EQ(dlg->style, 0x80000001u);
    EXPECT_EQ(dlg->frame_flags, 3u);
    EXPECT_EQ(dlg->x, 46);
    EXPECT_EQ(dlg->y, 65);
    EXPECT_EQ(dlg->cx, 179);
    EXPECT_EQ(dlg->cy, 54);
    EXPECT_EQ(dlg->font, "8.Helv");
    ASSERT_EQ(dlg->controls.size(), 2u);

    const pm::dialog_control& slider = dlg->controls[0];
    EXPECT_EQ(slider.class_name, "slider");
    EXPECT_EQ(slider.id, 1401);
    EXPECT_EQ(slider.style, 0x80020000u);
    // The sizes must agree before the copy below, or memcpy would read past the end of the vector.
    // The struct takes 8 bytes: 4 + 2 + 2.
    ASSERT_EQ(slider.control_data.size(), sizeof(test_control_data));
    test_control_data data{};
    std::memcpy(&data, slider.control_data.data(), sizeof data);
    EXPECT_EQ(data.cb, 12u);
    EXPECT_EQ(data.increments, 128);
    EXPECT_EQ(data.spacing, 0);

    const pm::dialog_control& ok = dlg->controls[1];
    EXPECT_EQ(ok.text, "Ok");
    // A negative coordinate has to survive, so the field must be signed all the way from the
    // script.
    EXPECT_EQ(ok.x, -10);
    EXPECT_EQ(ok.cy, 14);
    EXPECT_TRUE(ok.control_data.empty());
}

// The file is 5 x 3 at 4 bits, stored bottom row first with padded rows; pixel (x, y) from
// the top holds index 1 + x + 5y.
TEST(Resources, BitmapRowsComeTopFirstWithTheirPalette)
{
    const pm::bitmap_resource* bmp = find_resource<pm::bitmap_resource>(1100);
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ(bmp->cx, 5);
    EXPECT_EQ(bmp->cy, 3);
    EXPECT_EQ(bmp->bits_per_pixel, 4);
    ASSERT_EQ(bmp->palette.size(), 16u);
    ASSERT_EQ(bmp->pixels.size(), 15u);
    for (LONG y = 0; y < 3; ++y)
        for (LONG x = 0; x < 5; ++x) {
            // Pixel (2, 1) has i = 1 + 2 + 5 = 8, so red is 128, green 255 - 128 = 127 and blue
            // 296 % 256 = 40. The highest i is 15, which keeps i * 16 at 240 and each colour
            // within its byte.
            uint32_t i = 1 + x + 5 * y;
            uint32_t want = (i * 16) << 16 | (255 - i * 16) << 8 | (i * 37) % 256;
            EXPECT_EQ(bmp->rgb_at(x, y), want) << "pixel " << x << ", " << y;
        }

    const pm::icon_resource* icon = find_resource<pm::icon_resource>(1);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->image.pixels, bmp->pixels);
}

TEST(Resources, LoadStringCopiesWholeLettersOnly)
{
    struct row {
        const char* name;
        ULONG id;
        LONG cch;
        LONG length;
        std::string text;
    };
    // The buffer length cch counts the closing NUL: 4 leaves room for "Tar". With 2 only one byte
    // is free, so the two-byte "ä" is dropped whole instead of being cut in half.
    const row rows[] = {
        {"whole", 5102, 64, 8, "Tarnelio"},
        {"cut to fit", 5102, 4, 3, "Tar"},
        {"cut before a two-byte letter", 5103, 2, 0, ""},
        {"two-byte letter fits", 5103, 3, 2, "ä"},
        {"unknown id", 4711, 64, 0, ""},
    };
    for (const row& r : rows) {
        char buffer[64];
        // Filled with 'x', the buffer holds no zero of its own, so the NUL that ends the text must
        // come from WinLoadString, for an unknown id as well.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(WinLoadString(0, 0, r.id, r.cch, buffer), r.length) << r.name;
        EXPECT_EQ(std::string(buffer), r.text) << r.name;
    }
}

TEST(Resources, SecondResourceOfATypeAndIdIsRefused)
{
    // The refused call must also leave the first text in place, which the next line checks.
    EXPECT_FALSE(pm::add_resource(5102, pm::string_resource{"other"}));
    EXPECT_EQ(find_resource<pm::string_resource>(5102)->text, "Tarnelio");
    // The same id in another type is a different resource.
    EXPECT_EQ(find_resource<pm::string_resource>(1), nullptr);
    // This has to follow the lookup that expects nullptr, since the string stays registered from
    // here on.
    EXPECT_TRUE(pm::add_resource(1, pm::string_resource{"one"}));
    EXPECT_NE(find_resource<pm::menu_resource>(1), nullptr);
}

// Runs the compiler on a script and answers its exit status and standard error.
std::pair<int, std::string> compile(const std::string& script)
{
    std::string dir = ::testing::TempDir();
    std::string in = dir + "/bad.rc";
    // The stream is a temporary, closed at the end of this statement, so the script is completely
    // on disk before the compiler opens it.
    std::ofstream(in, std::ios::binary) << script;
    std::string cmd = std::string(TARNELIO_PYTHON) + " " TARNELIO_SOURCE_DIR
                      "/tools/resource_compiler.py " + in + " " + dir + "/bad.cpp 2>&1";
    std::string output;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    // Reading to the end of the output before pclose keeps the child from blocking on a full pipe.
    while (p && std::fgets(buf, sizeof buf, p))
        output += buf;
    // pclose gives the wait status, not the bare exit code, which is enough for a caller that only
    // compares it with zero. If popen fails, -1 also counts as non-zero, and the empty output then
    // fails the message check.
    int status = p ? pclose(p) : -1;
    return {status, output};
}

TEST(ResourceCompiler, RefusesBadScriptsNamingTheLine)
{
    struct row {
        const char* name;
        std::string script;
        std::string message;
    };
    // Lines count from 1. An unclosed block is reported where it opens, a duplicate id at its
    // second use. The "not a bitmap" row names the script itself, a file that exists but has the
    // wrong format.
    const row rows[] = {
        {"unknown statement", "menu 1 {\n}\npicture 3\n", "bad.rc:3: unknown statement 'picture'"},
        {"unclosed block", "menu 1 {\n  item \"a\", 1\n", "bad.rc:1: block not closed"},
        {"stray brace", "}\n", "bad.rc:1: '}' without a block"},
        {"text not quoted", "menu 1 {\n  item a, 1\n}\n", "bad.rc:2: an item's text must be a string"},
        {"missing id", "menu 1 {\n  item \"a\"\n}\n", "bad.rc:2: 'item' takes 2 to 4 arguments, not 1"},
        {"unterminated string", "strings {\n  1, \"abc\n}\n", "bad.rc:2: unterminated string"},
        {"duplicate id", "strings {\n  1, \"a\"\n  1, \"b\"\n}\n", "bad.rc:3: a second string 1"},
        {"missing bitmap", "bitmap 1, \"nowhere.bmp\"\n", "bad.rc:1: cannot read"},
        {"not a bitmap", "bitmap 1, \"bad.rc\"\n", "bad.rc: not a BMP file"},
        {"bad escape", "strings {\n  1, \"\\q\"\n}\n", "bad.rc:2: unknown escape \\q"},
    };
    for (const row& r : rows) {
        auto [status, output] = compile(r.script);
        EXPECT_NE(status, 0) << r.name;
        // A search instead of a comparison, because the message may stand behind a directory and
        // be followed by more text.
        EXPECT_NE(output.find(r.message), std::string::npos) << r.name << ": " << output;
    }
}

}  // namespace
