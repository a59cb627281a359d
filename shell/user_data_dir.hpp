#pragma once
// The per-user data directory of an application, resolved one way for everything that keeps
// per-user files in it (the program's own files, the web view's storage), so that none of
// them follows the working directory while another stays put.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// <base>/<identifier>. The base is XDG_DATA_HOME when it is absolute; else the home's
// .local/share, the home being HOME when it is not empty, else the password database's.
// Without any base: "." (the working directory), without the identifier.
std::filesystem::path user_data_dir_for(const char* xdg_data_home, const char* home,
                                        const std::optional<std::string>& passwd_home, std::string_view identifier);
// The same from this process's environment and the user's password database entry.
std::filesystem::path user_data_dir(std::string_view identifier);

// The data directory and what is in it are the user's alone (the website data holds what the
// page keeps, sign-in tokens among it). make_private_dir makes a directory (its missing
// parents as the umask has them) with only the owner's permission bits, taking those of group
// and others off one of this user's that exists; narrow_to_owner_within does the same for
// every directory and file under one, as an earlier version left them, links not followed.
// Both leave the working directory "." (the data directory of a user without a home) as it is,
// and swallow their errors.
void make_private_dir(const std::filesystem::path& dir);
void narrow_to_owner_within(const std::filesystem::path& dir);

}  // namespace shell
