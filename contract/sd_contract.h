#pragma once
// What passes between the crawler and its downloader sd.exe beyond the two arguments (the address
// to fetch, then the destination path): the settings sd.exe reads from its environment, the
// result file through which it hands back the page's final address, the record it leaves on the
// files it stores, and its exit statuses. Both programs include this header and spell none of it
// anywhere else.

#include <cctype>
#include <string>

namespace sd {

/// Two addresses name the same picture when they differ at most in their scheme being http or
/// https (in any letter case): a page that moved to https keeps the pictures stored over http,
/// for the same-name rule and for kKeepOtherFilesSetting alike.
inline bool same_picture(const std::string& a, const std::string& b) {
  const auto rest = [](const std::string& address) {
    for (const char* scheme : {"http:", "https:"}) {
      const std::size_t length = std::char_traits<char>::length(scheme);
      bool match = address.size() >= length;
      for (std::size_t i = 0; match && i < length; ++i) {
        match = std::tolower(static_cast<unsigned char>(address[i])) == scheme[i];
      }
      if (match) return address.substr(length);
    }
    return address;
  };
  return a == b || rest(a) == rest(b);
}

// Settings, from sd.exe's environment. An empty value is the same as no value.

/// The address of the page a picture comes from: relative addresses are resolved against it, and
/// the Referer is made from it. The crawler sets it for every picture; empty for the page itself.
constexpr char kPageUrlSetting[] = "SD_PAGE_URL";
/// A file that sd.exe overwrites, after it has stored the resource, with the address the resource
/// finally came from (after redirects), then kResultSeparator and the charset label of the final
/// reply's Content-Type (nothing after the separator when it named none). The crawler makes a
/// private file for each page download and reads it, so that relative pictures resolve against
/// where the page really is, and names are read in the page's encoding. A resource found unchanged
/// (304) hands back the charset recorded with it. After the label, a second kResultSeparator and
/// kResultUnchanged when no new bytes were fetched for the file: it was found unchanged (304), the
/// file there was these very bytes, or it got the bytes of a picture stored earlier in the pass
/// (the crawler names a result file for its pictures too, and counts them so).
constexpr char kResultFileSetting[] = "SD_RESULT_FILE";
/// A file that sd.exe writes as the page's final reply comes, before the page is stored, so that
/// the crawler can read the page while it arrives: first the address the page comes from (as in
/// the result file), kResultSeparator, the reply's charset label and kResultSeparator again, then
/// the body's bytes as they arrive, as the page file will hold them, each written through at
/// once. It holds nothing when no body comes (found unchanged, a failure before the body). The
/// bytes are the page's only once sd.exe has ended with kOk: a failed download may have written
/// part of a body. The crawler names a private file for the page's download alone; a downloader
/// that does not know the setting writes nothing, and the page is read once it is stored.
constexpr char kPageCopySetting[] = "SD_PAGE_COPY";
/// Ends the address in the result file: an address never holds it, nor does a label.
constexpr char kResultSeparator = '\n';
constexpr char kResultUnchanged[] = "unchanged";
/// Seconds to wait for a connection (default 20).
constexpr char kConnectTimeoutSetting[] = "SD_CONNECT_TIMEOUT";
/// Seconds without any byte arriving after which a transfer is given up (default 30).
constexpr char kStallTimeoutSetting[] = "SD_STALL_TIMEOUT";
/// Seconds a whole transfer may take (default 900).
constexpr char kMaxTimeSetting[] = "SD_MAX_TIME";
/// The largest resource stored, in bytes (default 512 MiB).
constexpr char kMaxBytesSetting[] = "SD_MAX_BYTES";
/// When 1, a destination that already holds a file stored from another address is kept: sd.exe
/// then stores nothing and exits with kOtherFile. A file whose origin record names this address
/// (before or after redirects) is replaced, as is any file without this setting; a file with no
/// record (put there by someone else, or on a file system that keeps no records), or whose record
/// names another address both before and after redirects, is kept without a request. The crawler
/// sets it for every picture.
constexpr char kKeepOtherFilesSetting[] = "SD_KEEP_OTHER_FILES";
/// A bundle of certificate authorities to trust instead of the system's (a private authority).
constexpr char kCaFileSetting[] = "SD_CA_FILE";
/// A hashed folder of certificate authorities to trust instead of the system's.
constexpr char kCaPathSetting[] = "SD_CA_PATH";

// The keeper: one sd.exe that the crawler starts for the length of its run, as
// `sd.exe --keep`, and that does the transfers of its downloads in one process, so that
// downloads from one host share a connection (and a TLS session and DNS answers) instead of
// opening one each. It serves only the sd.exe runs started by the crawler, and ends when the
// crawler ends, however it ends. Without a keeper, or when it cannot be reached, sd.exe does the
// download itself: the keeper changes how fast a download is, never what it does.
//
// On Linux it gets a pipe as standard input, whose other end only the crawler holds, and a
// listening local socket as descriptor kKeeperSocketDescriptor, made in a folder that only its
// user can enter; it serves until the pipe reaches its end, then removes the socket and the
// folder. On Windows it gets, in kKeeperHandlesSetting, a named pipe's one server end (a name
// that cannot be guessed, open to its user alone) and a handle of the crawler's process, which it
// waits on; the pipe goes with the keeper.

/// The argument, sd.exe's only one, that checks the settings of its environment as a download
/// would read them, and does nothing else: kOk, or kSettingRefused with the line that names a
/// wrong one. The crawler asks it once, before its first prompt, and refuses to go on only on
/// kSettingRefused: any other answer (a downloader that knows only the two-argument call says
/// kUsage) is no check.
constexpr char kCheckArgument[] = "--check";

/// The argument, sd.exe's only one, that makes it a keeper.
constexpr char kKeepArgument[] = "--keep";
/// The descriptor on which the keeper finds its listening socket (Linux).
constexpr int kKeeperSocketDescriptor = 3;
/// The keeper's two inherited handles (Windows), in decimal, separated by a blank: the named
/// pipe's server end, then the crawler's process (with the right to wait on it).
constexpr char kKeeperHandlesSetting[] = "SD_KEEPER_HANDLES";
/// The path of the keeper's socket (the name of its pipe on Windows), set by the crawler for every
/// download.
constexpr char kKeeperSetting[] = "SD_KEEPER";

// Look-ahead: once a page is on disk, the crawler tells the keeper which downloads its pass is
// about to ask for, in order, and the keeper fetches them ahead, several at a time (at most six
// connections to a host, streams of one connection over HTTP/2), a bounded window of them. Each
// `sd.exe ADDRESS DESTINATION` run is then served from the fetch ahead that made exactly its
// request, or fetches as ever: what is stored, reported and recorded does not change, and no run
// makes a request that the pass would not make.

/// The argument, sd.exe's only one, that hands a plan to the keeper: `sd.exe --look-ahead`,
/// with kLookAheadPlanSetting naming the plan file (sd_plan.h has its form). Without a
/// keeper it does nothing; it always ends with kOk.
constexpr char kLookAheadArgument[] = "--look-ahead";
constexpr char kLookAheadPlanSetting[] = "SD_LOOK_AHEAD_PLAN";
// A page's download (`sd.exe ADDRESS DESTINATION` without kPageUrlSetting) may name a plan file in
// kLookAheadPlanSetting too, as a browser's preload scanner reads a page that still arrives: the
// crawler makes the plan from kPageCopySetting's bytes while the page comes, whole records at a
// time, and the keeper fetches ahead what it holds so far while the page's transfer runs. Such a
// plan grows: where its file holds no whole record, more may come, until its end mark
// (sd_plan.h). Once the page is stored, the crawler hands the same file over with
// `sd.exe --look-ahead`: the keeper that reads it already reads on to its end, and one that does
// not (it knows no growing plan) reads it from its start.
/// The argument, sd.exe's only one, that has the keeper connect ahead to the host of the page a
/// pass is about to download, named by kConnectAddressSetting, while the user still answers: its
/// name is looked up and its TCP connection made, and nothing is sent on it; the page's download
/// makes its TLS handshake and its request on it. Without a keeper it does nothing; it always ends
/// with kOk.
constexpr char kConnectArgument[] = "--connect";
constexpr char kConnectAddressSetting[] = "SD_CONNECT_ADDRESS";
/// In the crawler's environment: 0 turns look-ahead off (one picture at a time on the network), 1
/// or nothing leaves it on; any other value is refused when the crawler starts.
constexpr char kLookAheadSetting[] = "SD_LOOK_AHEAD";

// The origin record: where the file system allows it, a stored file carries the address it came
// from (after redirects, without user name, password or fragment), as download tools and
// browsers mark their downloads. sd.exe reads it
// back for kKeepOtherFilesSetting.

/// On Linux: a user extended attribute holding the address.
constexpr char kOriginAttribute[] = "user.xdg.origin.url";
/// On Windows: an alternate data stream of the file, in the form browsers write.
constexpr char kOriginStream[] = ":Zone.Identifier";
constexpr char kOriginStreamFormat[] = "[ZoneTransfer]\nZoneId=3\nHostUrl=%s\n";
constexpr char kOriginStreamKey[] = "HostUrl=";
/// With the origin, the validators of the reply the file was stored from, when it had them, so
/// that the next download of the same address asks the server only for a changed resource
/// (If-None-Match, If-Modified-Since) and keeps the file on "304 Not Modified": on Linux more
/// user extended attributes, on Windows more lines of the same stream.
constexpr char kEtagAttribute[] = "user.sd.etag";
constexpr char kLastModifiedAttribute[] = "user.sd.last_modified";
constexpr char kEtagStreamKey[] = "ETag=";
constexpr char kLastModifiedStreamKey[] = "LastModified=";
/// With the validators, what the stored file was when they were recorded (its size and
/// modification time): a file changed since then (truncated, appended to, copied over) is asked
/// for whole, never conditionally, since its bytes are no longer the server's.
constexpr char kStoredAttribute[] = "user.sd.stored";
constexpr char kStoredStreamKey[] = "Stored=";
/// With the origin, the address the download asked for (before redirects, in the same form): a
/// destination whose record names another address both ways is kept without a request.
constexpr char kAskedAttribute[] = "user.sd.asked";
constexpr char kAskedStreamKey[] = "Asked=";
/// With the validators, the charset label of the reply's Content-Type, handed back in the result
/// file when the next download finds the file unchanged (304).
constexpr char kCharsetAttribute[] = "user.sd.charset";
constexpr char kCharsetStreamKey[] = "Charset=";

/// sd.exe's exit statuses. 0 promises that the whole resource is stored at the destination (a
/// complete file, moved into place in one step) and, when a result file was named, that it holds
/// the final address. Every other status leaves the destination as it was and prints one line
/// "sd.exe: ADDRESS: REASON" ("sd.exe: REASON" when no address was given) on standard error, but
/// kOtherFile, which only the caller that asked for it gets, and says nothing.
enum Status {
  kOk = 0,
  kUsage = 2,            // wrong number of arguments, or a bad setting
  kRefused = 3,          // refused address: empty, not a web address, or a scheme other than http
                         // and https (also when a redirect leads to one)
  kNoConnection = 4,     // the host was not found or refused the connection
  kTimedOut = 5,         // connecting, or nothing arrived for the stall time, or the whole time ran
                         // out
  kHttpError = 6,        // the server answered with an HTTP status of 400 or above
  kTooLarge = 7,         // over the size cap
  kWriteFailed = 8,      // the destination (or the result file) could not be written
  kTransferFailed = 9,   // connection reset, body shorter than announced, too many redirects, TLS,
                         // a reply that is not HTTP or whose headers are too large
  kNoPicture = 10,       // the final reply holds no picture: a status other than 200 and 203 below
                         // 400 (204, 206, 304, a redirect without a Location, ...)
  kOtherFile = 11,       // with kKeepOtherFilesSetting: the destination holds another address's
                         // file, which is kept
  kSettingRefused = 12,  // kCheckArgument alone: a setting is wrong (its line names it)
};

}  // namespace sd
