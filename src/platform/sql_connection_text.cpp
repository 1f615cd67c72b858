// The connection string: its key/value pairs, its password, and its split into a FreeTDS
// configuration section and what stays for the driver.
#include "platform/sql.hpp"
#include "platform/sql_names.hpp"

namespace norvane::platform {

using detail::SameNameIgnoringAsciiCase;

// Splits the text at ';' into key=value pairs in their order, skipping leading ';' and blanks and
// dropping a key's trailing blanks. For example, "Server=db; PWD={a}}b}x;" gives Server "db" and
// PWD "a}b", because a braced value ends at its first lone '}' and anything after it up to the
// next ';' is dropped.
std::vector<ConnectionAttribute> ParseConnectionString(std::string_view text) {
  std::vector<ConnectionAttribute> attributes;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ';' || text[at] == ' ')) ++at;
    std::size_t equals = text.find('=', at);
    // Trailing text without an '=' ends the parse and yields no pair.
    if (equals == std::string_view::npos) break;
    std::string_view key = text.substr(at, equals - at);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string value;
    at = equals + 1;
    // A brace that is never closed makes the value run to the end of the text.
    if (at < text.size() && text[at] == '{') {
      ++at;
      while (at < text.size()) {
        if (text[at] == '}') {
          if (at + 1 < text.size() && text[at + 1] == '}') {
            value += '}';
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        value += text[at++];
      }
      std::size_t end = text.find(';', at);
      at = end == std::string_view::npos ? text.size() : end;
    } else {
      std::size_t end = text.find(';', at);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(text.substr(at, end - at));
      at = end;
    }
    attributes.push_back(ConnectionAttribute{std::string(key), std::move(value)});
  }
  return attributes;
}

std::string PasswordOf(std::string_view connectionString) {
  std::string password;
  // Each match overwrites the one before, so the last PWD or Password in the string wins.
  for (ConnectionAttribute& a : ParseConnectionString(connectionString))
    if (SameNameIgnoringAsciiCase(a.key, "PWD") || SameNameIgnoringAsciiCase(a.key, "Password"))
      password = std::move(a.value);
  return password;
}

FreeTdsSettings SplitForFreeTds(std::string_view connectionString) {
  std::vector<ConnectionAttribute> attributes = ParseConnectionString(connectionString);
  auto is = [](const ConnectionAttribute& a, std::string_view key) {
    return SameNameIgnoringAsciiCase(a.key, key);
  };
  FreeTdsSettings out;
  for (const ConnectionAttribute& a : attributes) {
    // A Servername or DSN anywhere in the string returns the whole string unchanged, with an empty
    // section.
    if (is(a, "Servername") || is(a, "DSN")) {  // the operator's own FreeTDS configuration
      out.connectionString = std::string(connectionString);
      return out;
    }
  }
  // These are the defaults when the string names no TDS_Version or CAFile; the port defaults to
  // 1433 further down.
  std::string host, port, version = "7.4", caFile = kSystemCaFile;
  std::string rest;
  for (const ConnectionAttribute& a : attributes) {
    if (is(a, "Server") || is(a, "Address")) {
      host = a.value;
      // This handles the "host,port" form: "db,1444" gives host "db" and port "1444". Because
      // attributes are read in order, a later Port or Server replaces an earlier port.
      std::size_t comma = host.find(',');
      if (comma != std::string::npos) {
        port = host.substr(comma + 1);
        host.erase(comma);
      }
    } else if (is(a, "Port")) {
      port = a.value;
    } else if (is(a, "TDS_Version")) {
      version = a.value;
    } else if (is(a, "CAFile")) {
      // An empty CAFile keeps the system store.
      if (!a.value.empty()) caFile = a.value;
    } else if (is(a, "Encryption") || is(a, "Encrypt")) {
      // Encryption is always required.
    } else {
      // This driver takes a braced value verbatim up to the first "};" (it does not undo "}}").
      if (a.value.find("};") != std::string::npos)
        throw SqlError("the database connection setting " + a.key +
                       " holds \"};\", which the database client cannot take");
      // Every remaining pair is written back braced, so "UID=sa" becomes "UID={sa};".
      rest += a.key + "={" + a.value + "};";
    }
  }
  // The host is the only setting with no default.
  if (host.empty()) throw SqlError("the database connection settings name no server");
  if (port.empty()) port = "1433";
  // The configuration file ends a value at ';' or '#' and at the line's end, and folds blanks.
  for (const std::string* value : {&host, &port, &version, &caFile}) {
    // Each value must be non-empty, at most 200 characters, and free of ';', '#', line breaks,
    // double blanks and edge blanks, so that the file reads it back unchanged.
    if (value->empty() || value->find_first_of(";#\r\n") != std::string::npos || value->find("  ") != std::string::npos ||
        value->size() > 200 || value->front() == ' ' || value->back() == ' ')
      throw SqlError("the database connection settings hold a value that the database client "
                     "cannot take (server, port, TDS version or CA file)");
  }
  // The section's lines are tab-indented and end with a newline.
  out.section = "\thost = " + host + "\n\tport = " + port + "\n\ttds version = " + version +
                "\n\tencryption = require\n\tca file = " + caFile +
                "\n\tcheck certificate hostname = yes\n";
  out.connectionString = std::move(rest);
  return out;
}

}  // namespace norvane::platform
