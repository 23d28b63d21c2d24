// The compiled-in configuration: the embedded assets with their fallback to /index.html, the
// content security policy with the script hashes of the built assets, the granted operations
// and the fs and opener scopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "config/app_config.h"
#include "config/assets.h"
#include "config/window_icon.h"

namespace morvid::config {
namespace {

// The policy text after the script sources. It begins with "; " because script hashes are inserted
// between script-src 'self' and this tail.
constexpr std::string_view kPolicyTail =
    "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self' ws: wss: http://localhost:* http://*:*; font-src 'self' data:";

// A separate base64 encoder, so the expected policy does not depend on the code under test.
std::string base64(const crypto::Sha256Digest& digest) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Takes three bytes at a time as 24 bits and writes four characters of 6 bits each, highest
  // first. For a 32-byte digest it covers 30 bytes and writes 40 characters.
  for (; i + 2 < digest.size(); i += 3) {
    const unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // For 32 bytes the rest is 2, which adds three characters and one '=', 44 in all.
  const std::size_t rest = digest.size() - i;
  if (rest == 1) {
    const unsigned v = digest[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (rest == 2) {
    const unsigned v = (digest[i] << 16) | (digest[i + 1] << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The quotes belong to the source form that a content security policy expects.
std::string policy_source(std::string_view bytes) { return "'sha256-" + base64(crypto::sha256(bytes)) + "'"; }

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// The policy with the sources of every script asset, hashed here from the served bytes.
std::string expected_policy(bool with_inline) {
  std::string sources;
  for (const auto& e : asset_entries()) {
    if (!is_script(e.path)) continue;
    auto asset = serve_asset(e.path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(asset.has_value()) << e.path;
    // Sources follow the order of asset_entries; the policies are compared as whole strings, so a
    // different order fails.
    if (asset) sources += " " + policy_source(asset->bytes);
  }
  if (with_inline) {
    const std::string page = serve_asset("/index.html")->bytes;
    // Finds the first script tag without attributes; a tag that loads a file with src does not
    // match this text.
    const auto open = page.find("<script>");
    const auto close = page.find("</script>", open);
    EXPECT_NE(open, std::string::npos);
    // 8 is the length of "<script>", so the hash covers exactly the text between the tags, blanks
    // and line breaks included. Any change to that text changes the hash.
    sources += " " + policy_source(std::string_view(page).substr(open + 8, close - open - 8));
  }
  return "default-src 'self'; script-src 'self'" + sources + std::string(kPolicyTail);
}

TEST(Assets, UnknownPathsServeTheIndexPage) {
  const auto index = serve_asset("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->bytes.find("<div id=\"root\">"), std::string::npos);
  // Covers the root, an empty path, paths of the web UI, a query, a fragment, a trailing slash and
  // a script that does not exist. The missing script too is answered with the HTML page, not with
  // an error.
  for (std::string_view path : {"/", "", "/patients", "/patients/p-1", "/settings?tab=backup", "/settings#x",
                                "/assets/no-such-file.js", "/conflicts/"}) {
    const auto served = serve_asset(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->path, "/index.html") << path;
    EXPECT_EQ(served->bytes, index->bytes) << path;
    EXPECT_EQ(served->content_type, "text/html") << path;
    // The policy is the index page's, not one for the path asked for, since the page's inline
    // script needs its hash there.
    EXPECT_EQ(served->csp, csp_for("/index.html")) << path;
  }
}

TEST(Assets, KnownPathsServeTheirOwnBytesTypeAndPolicy) {
  bool saw_script = false;
  for (const auto& e : asset_entries()) {
    const auto served = serve_asset(e.path);
    ASSERT_TRUE(served.has_value()) << e.path;
    EXPECT_EQ(served->path, e.path);
    // The served bytes have the uncompressed size, so callers get the content ready to use.
    EXPECT_EQ(served->bytes.size(), e.uncompressed_size) << e.path;
    EXPECT_EQ(served->content_type, content_type_for(e.path));
    EXPECT_EQ(served->csp, csp_for(e.path));
    saw_script = saw_script || is_script(e.path);
  }
  // Without a script in the table the policy tests would compare policies without file hashes and
  // prove little.
  EXPECT_TRUE(saw_script);
  const auto notice = serve_asset("/installer-progress.html");
  ASSERT_TRUE(notice.has_value());
  // This page is a table entry of its own; had it been missing, the path would read /index.html.
  EXPECT_EQ(notice->path, "/installer-progress.html");
}

// Besides the pages and scripts, the table carries the bundled font, the site icons and the
// stylesheets the configuration lists.
TEST(Assets, TableHoldsFontsSiteIconsAndStylesheets) {
  std::vector<std::string> fonts, sheets;
  for (const auto& e : asset_entries()) {
    const std::string path = e.path;
    if (path.ends_with(".woff2")) fonts.push_back(path);
    if (path.ends_with(".css")) sheets.push_back(path);
  }
  // Four weights in two subsets make eight fonts, each present exactly once. The name is matched
  // as a prefix because the rest of the file name is left open here.
  for (const char* weight : {"400", "500", "600", "700"}) {
    for (const char* subset : {"arabic", "latin"}) {
      const std::string name = std::string("/assets/cairo-") + subset + "-" + weight + "-normal-";
      EXPECT_EQ(std::count_if(fonts.begin(), fonts.end(), [&](const std::string& f) { return f.starts_with(name); }), 1)
          << name;
    }
  }
  EXPECT_GE(sheets.size(), 2u) << "the main and the tour stylesheets";
  const std::vector<std::pair<std::string_view, std::string_view>> icons = {
      {"/favicon.ico", "image/x-icon"},
      {"/apple-touch-icon.png", "image/png"},
      {"/icon-192.png", "image/png"},
      {"/icon-512.png", "image/png"},
  };
  for (const auto& [path, type] : icons) {
    const auto served = serve_asset(path);
    ASSERT_TRUE(served.has_value()) << path;
    // An absent icon would not fail the lookup, as unknown paths get the index page, so the served
    // path has to be compared.
    EXPECT_EQ(served->path, path) << "served from the table, not the index page's fallback";
    EXPECT_EQ(served->content_type, type);
  }
  const std::string_view png_signature = "\x89PNG\r\n\x1a\n";
  EXPECT_TRUE(serve_asset("/icon-512.png")->bytes.starts_with(png_signature));
  // The explicit length 4 is needed because the bytes contain NULs, at which a plain literal would
  // end.
  EXPECT_EQ(serve_asset("/favicon.ico")->bytes.substr(0, 4), std::string_view("\0\0\1\0", 4));
  // The page names its icons.
  const std::string page = serve_asset("/index.html")->bytes;
  // Ties the page to the table: the two icons it links to are among those served above.
  EXPECT_NE(page.find("href=\"/favicon.ico\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/apple-touch-icon.png\""), std::string::npos);
}

// 32 x 32 RGBA: a teal tile with a white letter, transparent outside the tile's rounded corners.
TEST(WindowIcon, ThirtyTwoSquareRgba) {
  const auto rgba = window_icon_rgba();
  // 32 x 32 pixels of 4 bytes each.
  ASSERT_EQ(rgba.size(), 4096u);
  // Pixels lie row by row from the top, as red, green, blue and alpha: pixel (16, 2) starts at (2
  // * 32 + 16) * 4 = 320.
  auto pixel = [&](int x, int y) { return rgba.subspan(static_cast<std::size_t>((y * 32 + x) * 4), 4); };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "corner outside the rounded tile";
  EXPECT_EQ(pixel(16, 2)[3], 255);
  EXPECT_EQ(pixel(16, 2)[0], 0x0f);
  EXPECT_EQ(pixel(16, 2)[1], 0x76);
  EXPECT_EQ(pixel(8, 20)[0], 255) << "the letter's left stem is white";
}

// The type follows from the path's extension; one that is not known, such as .bin, gives
// application/octet-stream.
TEST(Assets, ContentTypesByExtension) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/index.html", "text/html"},       {"/assets/a.js", "text/javascript"}, {"/assets/a.css", "text/css"},
      {"/assets/cairo.woff2", "font/woff2"}, {"/icon-192.png", "image/png"},   {"/favicon.ico", "image/x-icon"},
      {"/manifest.json", "application/json"}, {"/logo.svg", "image/svg+xml"}, {"/blob.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// Compares with a policy rebuilt from the served bytes, so a stale hash of a script or of the
// inline script shows up here.
TEST(Policy, IndexPageCarriesEveryScriptHashAndItsInlineScript) {
  EXPECT_EQ(csp_for("/index.html"), expected_policy(true));
}

// Any path but the index page gets the script file hashes without the inline one, even a path that
// is not in the table.
TEST(Policy, NoticePageHasNoInlineScriptHash) {
  EXPECT_EQ(csp_for("/installer-progress.html"), expected_policy(false));
  EXPECT_EQ(csp_for("/assets/any.js"), expected_policy(false));
}

TEST(Policy, HashesHaveTheSourceForm) {
  ASSERT_FALSE(script_hashes().empty());
  for (const auto& h : script_hashes()) {
    // "'sha256-" is 8 characters, the base64 digest 44 and the closing quote 1, together 53.
    EXPECT_EQ(h.size(), 53u) << h;
    // A 32-byte digest leaves two bytes over, so its base64 always ends in a single '='.
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
  EXPECT_EQ(index_inline_script_hash().size(), 53u);
  // The base constant carries no hashes; they are added when a page's policy is built.
  EXPECT_EQ(std::string(kContentSecurityPolicy),
            "default-src 'self'; script-src 'self'" + std::string(kPolicyTail));
}

// Pins the identity, version, window and updater values, so a change of version or window size has
// to be made here too.
TEST(Context, IdentityWindowAndUpdater) {
  const AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.identity.product_name, "Morvid");
  EXPECT_EQ(ctx.identity.identifier, "com.morvid.clinic");
  EXPECT_EQ(ctx.version.major, 0);
  EXPECT_EQ(ctx.version.minor, 3);
  EXPECT_EQ(ctx.version.patch, 31);
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.page, "index.html");
  EXPECT_EQ(ctx.window.title, "Morvid");
  EXPECT_EQ(ctx.window.width, 1280);
  EXPECT_EQ(ctx.window.height, 800);
  EXPECT_EQ(ctx.window.min_width, 800);
  EXPECT_EQ(ctx.window.min_height, 600);
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/latest/updater.json"));
  // Compares addresses: the context points to the one shared table of grants and holds no copy.
  EXPECT_EQ(ctx.grants, &granted_permissions());
}

TEST(Grants, OnlyTheMainWindowHoldsTheListedOperations) {
  struct Case {
    std::string_view window, plugin, operation;
    bool granted;
  };
  // A grant depends on window, plugin and operation together. The main window may use write_file
  // but not write_text_file, and the notice window is refused even the log and version operations
  // that main holds.
  const std::vector<Case> cases = {
      {"main", "log", "log", true},
      {"main", "fs", "write_file", true},
      {"main", "fs", "read_text_file_lines_next", true},
      {"main", "notification", "notify", true},
      {"main", "opener", "open_url", true},
      {"main", "updater", "download_and_install", true},
      {"main", "app", "version", true},
      {"main", "window", "is_visible", true},
      {"main", "fs", "write_text_file", false},
      {"main", "fs", "truncate", false},
      {"main", "fs", "watch", false},
      {"main", "fs", "create", false},
      {"main", "window", "set_size", false},
      {"main", "window", "close", false},
      {"main", "webview", "create_webview", false},
      {"main", "dialog", "pick", false},
      {"main", "shell", "execute", false},
      {"installer-progress", "log", "log", false},
      {"installer-progress", "app", "version", false},
      {"other", "fs", "read_file", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_operation_granted(c.window, c.plugin, c.operation), c.granted)
        << c.window << " plugin:" << c.plugin << "|" << c.operation;
  }
}

TEST(Scopes, FsPathsUnderTheBackupFolders) {
  // The first root is the application's data directory, the second the user's documents folder.
  const ScopeRoots roots{"/home/u/.local/share/com.morvid.clinic", "/home/u/Documents"};
  struct Case {
    std::string_view path;
    bool allowed;
  };
  // The allowed places are Morvid/backups under the documents and migration-backups under the data
  // directory, at any depth. Matching goes by whole components, so backups-old is outside. A path
  // that leaves the folder through ".." is refused although its text begins with it, and so is a
  // relative path.
  const std::vector<Case> cases = {
      {"/home/u/Documents/Morvid/backups", true},
      {"/home/u/Documents/Morvid/backups/a.mvb", true},
      {"/home/u/Documents/Morvid/backups/2025/01/a.mvb", true},  // a sub-folder, by "/**"
      {"/home/u/.local/share/com.morvid.clinic/migration-backups/pre-0.3.31.json", true},
      {"/home/u/.local/share/com.morvid.clinic/migration-backups/x/y.json", true},
      {"/home/u/Documents/Other/a.mvb", false},  // a sibling folder under Documents
      {"/home/u/Documents/Morvid/a.mvb", false},
      {"/home/u/Documents/Morvid/backups-old/a.mvb", false},
      {"/home/u/Documents/Morvid/backups/../secrets.txt", false},
      {"/home/u/.local/share/com.morvid.clinic/Morvid.log", false},
      {"Morvid/backups/a.mvb", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_path_in_scope(roots, c.path), c.allowed) << c.path;
  // With empty roots the pattern must not turn into one that starts at "/", or this path would
  // match.
  EXPECT_FALSE(fs_path_in_scope(ScopeRoots{}, "/Morvid/backups/a.mvb"));
}

// mailto, tel, http and https may be opened, and http also with a local address and port.
TEST(Scopes, OpenerUrlSchemes) {
  for (std::string_view url : {"mailto:clinic@example.org", "tel:+963111234567", "http://192.168.1.5:4242/",
                               "https://example.org/help"}) {
    EXPECT_TRUE(opener_url_in_scope(url)) << url;
  }
  // Refuses local files, script, other network schemes, the app's own scheme and an empty text.
  for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/", "smb://nas/share",
                               "morvid://localhost/index.html", ""}) {
    EXPECT_FALSE(opener_url_in_scope(url)) << url;
  }
}

}  // namespace
}  // namespace morvid::config
