// Module firmware packets made at test time: a gzip-compressed tar archive written member by
// member (any name, also hostile ones, and links), a manifest for given files, and the
// signature trailer of the packet kind.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Crc.h"
#include "ExpModPacket.h"
#include "FileSignature.h"

struct PacketMember {
  std::string Name;
  std::string Data;
  std::string LinkTarget{};  // not empty: a symbolic link to it instead of a file
};

struct PacketFile {
  std::string Name;
  int Id;
  std::string Data;
  double Version;
};

inline PacketMember Manifest(int devType, const std::vector<PacketFile>& files) {
  std::string text = "{\"DevType\": " + std::to_string(devType) + ", \"Files\": [";
  for (size_t k = 0; k < files.size(); k++) {
    const PacketFile& f = files[k];
    char version[32];
    snprintf(version, sizeof version, "%.2f", f.Version);
    text += std::string(k ? ", " : "") + "{\"IOChannelName\": \"" + (f.Id ? "Firmware version" : "Bootloader version") +
            "\", \"Name\": \"" + f.Name + "\", \"Id\": " + std::to_string(f.Id) + ", \"Description\": \"" + f.Name +
            "\", \"Version\": " + version + ", \"Size\": " + std::to_string(f.Data.size()) +
            ", \"Crc32\": " + std::to_string(Crc_Crc32(0, f.Data.data(), f.Data.size())) + "}";
  }
  return {"manifest.json", text + "]}", ""};
}

inline void WritePacket(const std::string& path, const std::vector<PacketMember>& members, bool sign = true) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (const PacketMember& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.Name.c_str());
    if (m.LinkTarget.empty()) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.Data.size()));
    } else {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.LinkTarget.c_str());
    }
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    if (!m.Data.empty()) archive_write_data(a, m.Data.data(), m.Data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  if (sign) FileSignature_Append(path.c_str(), EXPMODPACKET_SIGNATURE_KEY);
}

