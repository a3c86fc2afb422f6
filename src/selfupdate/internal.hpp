#pragma once
// Helpers shared by the files of the self-update package.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::selfupdate::detail {

// One key-colon-value line of the release record or the staged record.
bool ReadLine(std::string_view line, std::string& key, std::string& value);

}  // namespace trelvik::selfupdate::detail

#include <optional>

#include "core/flock.hpp"
#include "selfupdate/selfupdate.hpp"

namespace trelvik::selfupdate::detail {

// The staging folder's apply lock, which an apply at launch and a rollback
// hold for their whole swap: none when the folder is unknown, an error when
// the lock cannot be had (another swap holds it for over a minute).
Result<std::optional<core::FileLock>> HoldStage(const std::string& dir);
// Removes what a swap or a trade of the bare program `exe` cut short left
// beside it: this account's own regular files named `exe` followed by
// ".new-" or ".rollback-" and six letters or digits, or by ".rollback".
// A trade's hold left while the previous copy is missing is the only copy
// of the program it took out: it becomes the previous copy instead.
void SweepLeftovers(const std::string& exe);
// A new empty file beside `base` named `base`, `tag`, "-" and a unique part.
Result<std::string> UniqueBeside(const std::string& base, std::string_view tag);
// Downloads the checksum listing `sums` of `r` (beside `dest`, removed
// after) and then `asset` to `dest`, and checks the asset against its line;
// gives the asset's digest. An asset that does not match is refused.
Result<std::string> DownloadChecked(const Source& src, const Release& r, const Asset& asset, const Asset& sums,
                                    const std::string& dest);
// rename(2) of `from` to `to`, its failure as an error naming `from`.
Status Rename(const std::string& from, const std::string& to);

}  // namespace trelvik::selfupdate::detail
