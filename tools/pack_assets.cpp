// Build-time packer of a page folder into a C++ asset table.
//
//   pack_assets --name NAME --dir FOLDER --out OUTDIR [--file /KEY=PATH]...
//
// writes OUTDIR/NAME.cpp (the table as constant data and assets::NAME()) and OUTDIR/NAME.hpp.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/asset_packer.hpp"

namespace fs = std::filesystem;

namespace {

// Collected from the command line; extras keep the order their --file options were given.
struct Options {
    std::string name;
    fs::path dir;
    fs::path out;
    std::vector<pack::ExtraFile> extras;
};

// Rejects empty names and a leading digit, so "_x1" passes while "1x" and "a-b" fail.
bool is_identifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '_') return false;
    return true;
}

// Every option consumes the next argument as its value, so a flag given last throws. A repeated
// --name, --dir or --out keeps the last value, while --file values accumulate. "--file /a=x=y"
// splits at the first "=", giving key "/a" and path "x=y".
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) throw std::runtime_error("missing value after " + arg);
        std::string value = argv[++i];
        if (arg == "--name") {
            o.name = value;
        } else if (arg == "--dir") {
            o.dir = value;
        } else if (arg == "--out") {
            o.out = value;
        } else if (arg == "--file") {
            auto eq = value.find('=');
            if (eq == std::string::npos) throw std::runtime_error("--file wants /KEY=PATH: " + value);
            o.extras.push_back({value.substr(0, eq), value.substr(eq + 1)});
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    // Checked after the loop so options may come in any order; the name is used in both the output
    // file names and the generated function name.
    if (!is_identifier(o.name)) throw std::runtime_error("--name must be a C++ identifier");
    if (o.dir.empty() || o.out.empty()) throw std::runtime_error("--dir and --out are required");
    return o;
}

// Written beside the target and renamed over it, so an interrupted build leaves no half file.
void write_file(const fs::path& path, const std::string& text) {
    fs::path part = path;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing before the check means a failure while flushing also counts as a failed write.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + part.string());
    }
    fs::rename(part, path);
}

}  // namespace

// The table is packed before the output folder is created, so a bad input folder creates no output
// folder and writes no files. Any exception is reported on stderr and gives exit status 1.
int main(int argc, char** argv) {
    try {
        Options o = parse(argc, argv);
        pack::PackedTable table = pack::pack_table(o.dir, o.extras);
        fs::create_directories(o.out);
        write_file(o.out / (o.name + ".hpp"), pack::table_header(o.name));
        write_file(o.out / (o.name + ".cpp"), pack::table_source(o.name, table));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pack_assets: " << e.what() << "\n";
        return 1;
    }
}
