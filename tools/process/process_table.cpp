/*
 * Turns the facts a system gathers about each process into what process.exe shows and decides:
 * identify picks a server_identity, listed_name and kill_refusal then switch on that identity, and
 * format_table writes rows carrying it. Nothing is shared between calls; each function depends
 * only on its arguments and the three constants.
 */
#include "process_table.h"

#include <algorithm>

const char server_image_name[] = "map-server.exe";
const char table_header[] = "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n";
const int refused_status = 2;

namespace {

// Every space, control character and DEL becomes '_', so the name is one
// token of the table and cannot end a row; an empty name becomes "_".
std::string as_token(std::string name) {
    for (char &c : name) {
        // Comparing as unsigned keeps bytes from 0x80 up, such as UTF-8 or code page letters,
        // unchanged; only the bytes up to space and DEL are replaced.
        unsigned char b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7f) c = '_';
    }
    return name.empty() ? "_" : name;
}

}  // namespace

server_identity identify(const identity_facts &facts) {
    // The file decides before the name: a process running ./map-server.exe under another name is
    // still this_server or server_child, and a name match alone only gives other_server.
    if (facts.same_file) return facts.parent_is_server ? server_identity::server_child : server_identity::this_server;
    return facts.named_like_server ? server_identity::other_server : server_identity::unrelated;
}

std::string listed_name(server_identity identity, const std::string &image_name, const std::string &full_path) {
    switch (identity) {
    case server_identity::this_server: return server_image_name;
    case server_identity::server_child: return std::string(server_image_name) + "(child)";
    case server_identity::other_server:
        // A path without a separator could read as the bare name.
        if (full_path.find('/') == std::string::npos && full_path.find('\\') == std::string::npos)
            return std::string(server_image_name) + "(unverified)";
        return as_token(full_path);
    case server_identity::unrelated: break;
    }
    return as_token(image_name);
}

std::string format_table(const std::vector<table_row> &rows) {
    std::vector<const table_row *> servers;
    for (const table_row &row : rows)
        if (row.identity == server_identity::this_server) servers.push_back(&row);
    std::stable_sort(servers.begin(), servers.end(), [](const table_row *a, const table_row *b) {
        // Busiest first, then lower identifier: usages 3, 90, 90 with identifiers 500, 900, 812
        // come out in the order 812, 900, 500.
        return a->usage != b->usage ? a->usage > b->usage : a->pid < b->pid;
    });

    std::string table = table_header;
    // About 64 bytes a row is only a capacity hint; longer rows just grow the string.
    table.reserve(rows.size() * 64 + sizeof table_header);
    auto append = [&table](const table_row &row) {
        table += row.name;
        table += ' ';
        table += std::to_string(row.pid);
        table += ' ';
        table += row.priority;
        table += ' ';
        table += row.cpu_time;
        table += ' ';
        table += std::to_string(row.usage);
        table += ' ';
        table += std::to_string(row.memory_kib);
        table += " \r\n";
    };
    for (const table_row *row : servers) append(*row);
    for (const table_row &row : rows)
        if (row.identity != server_identity::this_server) append(row);
    return table;
}

std::string kill_refusal(unsigned long long pid, server_identity identity) {
    std::string refusing = "Refusing to end process " + std::to_string(pid) + ": it is ";
    switch (identity) {
    case server_identity::this_server: return "";
    case server_identity::server_child:
        return refusing + "a child of this directory's " + server_image_name + ", not the server.\r\n";
    case server_identity::other_server:
    case server_identity::unrelated: break;
    }
    // other_server and unrelated share this line, so a look-alike is refused like any other
    // process.
    return refusing + "not this directory's " + server_image_name + ".\r\n";
}
