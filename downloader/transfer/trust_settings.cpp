/*
 * Checks the certificate bundle file and the certificate folder named in the settings, and answers
 * with the first problem found or with success. The bundle is read into memory and searched for
 * PEM blocks; a block counts once its body decodes as base64 and the bytes have the outer shape of
 * a DER sequence. One such block is enough, and nothing inside the sequence is parsed. For the
 * folder, only its existence and type are looked at.
 */
#include "transfer/trust_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace sd {

namespace {

Outcome bad(int index, const std::string& value, const std::string& why) {
  return {kUsage, std::string("bad setting ") + kSettingNames[index] + "=" + value + ": " + why};
}

// The value of one base64 character; -1 for none (white space and line ends are skipped by the
// caller, anything else spoils the block).
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The bytes of a block's base64 body; false when it is not base64.
bool decode_base64(const std::string& body, std::string* bytes) {
  unsigned bits = 0;
  int count = 0;
  bool padded = false;
  for (unsigned char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    const int value = base64_value(c);
    // A character outside the alphabet, or data after the first '=', spoils the whole block.
    if (value < 0 || padded) return false;
    // For "MII" the values 12, 8, 8 make 776 with count 12 after the second; 776 >> 4 gives 0x30,
    // and 4 bits wait for the next character. Older bits may shift out at the top, since only the
    // low count + 8 are read.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes->push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return true;
}

// True when `der` is one whole DER SEQUENCE, as every certificate is.
bool whole_sequence(const std::string& der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  const unsigned char first = static_cast<unsigned char>(der[1]);
  std::size_t length = first, header = 2;
  // With the high bit set, the low seven bits count the length bytes that follow: 30 82 03 10
  // gives length 784 and header 4, so 788 bytes in all. A count of 0 is the indefinite form, which
  // DER forbids; more than 4 could overflow a 32-bit size.
  if (first & 0x80) {
    const std::size_t digits = first & 0x7F;
    if (digits == 0 || digits > 4 || der.size() < 2 + digits) return false;
    length = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    }
    header += digits;
  }
  return header + length == der.size();
}

}  // namespace

bool holds_pem_certificate(const std::string& text) {
  // The labels OpenSSL reads a trusted authority from.
  for (const char* label : {"CERTIFICATE", "TRUSTED CERTIFICATE", "X509 CERTIFICATE"}) {
    const std::string begin = std::string("-----BEGIN ") + label + "-----";
    const std::string end = std::string("-----END ") + label + "-----";
    for (std::size_t at = text.find(begin); at != std::string::npos;
         at = text.find(begin, at + 1)) {
      const std::size_t body = at + begin.size();
      const std::size_t stop = text.find(end, body);
      // Without an end label from here on, later begin labels of this kind have none either.
      if (stop == std::string::npos) break;
      std::string der;
      if (decode_base64(text.substr(body, stop - body), &der) && whole_sequence(der)) return true;
    }
  }
  return false;
}

Outcome trust_settings_refused(const Settings& settings) {
  namespace fs = std::filesystem;
  // Passing this keeps status() from throwing; the file type alone is judged.
  std::error_code error;
  if (!settings.ca_file.empty()) {
    const fs::file_status status = fs::status(settings.ca_file, error);
    if (status.type() == fs::file_type::not_found) {
      return bad(kCaFile, settings.ca_file, "no such file");
    }
    // Asked before opening, because some systems let fopen open a folder and fail only at the
    // read.
    if (status.type() == fs::file_type::directory) {
      return bad(kCaFile, settings.ca_file,
                 "a folder; a file of certificates is needed (SD_CA_PATH names a folder)");
    }
    std::string text;
    FILE* file = std::fopen(settings.ca_file.c_str(), "rb");
    if (file == nullptr) return bad(kCaFile, settings.ca_file, std::strerror(errno));
    char chunk[64 * 1024];
    std::size_t got;
    // A bundle is read whole by the TLS library at every start; one far larger than any is not.
    while (text.size() < (std::size_t{64} << 20) &&
           (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text.append(chunk, got);
    }
    // Must be asked before fclose, which ends the stream's life.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return bad(kCaFile, settings.ca_file, "could not be read");
    if (!holds_pem_certificate(text)) return bad(kCaFile, settings.ca_file, "holds no certificate");
  }
  if (!settings.ca_path.empty()) {
    const fs::file_status status = fs::status(settings.ca_path, error);
    if (status.type() == fs::file_type::not_found) {
      return bad(kCaPath, settings.ca_path, "no such folder");
    }
    if (status.type() != fs::file_type::directory) {
      return bad(kCaPath, settings.ca_path,
                 "not a folder; a hashed folder of certificates is needed (SD_CA_FILE names a "
                 "file)");
    }
  }
  return {};
}

}  // namespace sd
