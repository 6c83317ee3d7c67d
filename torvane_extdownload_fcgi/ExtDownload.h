// The external download: the browser names an address on another web server in the query string,
// and this program fetches it and passes the text on. A share text of a controller whose serial
// number says it writes ISO 8859-1 is turned into UTF-8 on the way.
//
// The program runs behind the login and fetches HTTP and HTTPS only; addresses of this unit and of
// the networks around it (loopback, link-local, private and other local ranges) are refused unless
// the web server's setting FCGI_EXTDOWNLOAD_ALLOW_LOCAL is "1", so the unit cannot be used to reach
// what only it can reach.
#pragma once

#include <sys/socket.h>

#include <cstddef>

constexpr int EXTDOWNLOAD_URL_MAX = 2000;
constexpr int EXTDOWNLOAD_START_SIZE = 20;

// ISO 8859-1 to UTF-8 into out (room for 2 * len + 1 bytes); the output is ended with a NUL.
// The output length.
size_t ExtDownload_Latin1ToUtf8(char* out, const unsigned char* in, size_t len);

// What the first bytes of a fetched text say about its conversion.
struct ExtDownloadDetect {
  char start[EXTDOWNLOAD_START_SIZE + 1];
  size_t seen;  // bytes seen so far (counting stops once the start is complete)
  bool convert;
};
void ExtDownload_ResetDetect(ExtDownloadDetect* d);
// Takes the next piece of the text; true when the piece is to be converted. Until the first 20
// bytes are complete nothing is converted; the piece that completes them is converted when they
// read "SERIALNR=<n>" with 3 in the third byte of n, and so is everything after it.
bool ExtDownload_Detect(ExtDownloadDetect* d, const char* piece, size_t len);

// True when an address is one a fetch may connect to: not loopback, link-local, private,
// unspecified, carrier-grade NAT, multicast or broadcast (IPv4, IPv6 and IPv4 in IPv6).
bool ExtDownload_AddressIsPublic(const sockaddr* address);
// The same for a host as it stands in an address ("[...]" for IPv6): false for an address
// literal of a refused range or for "localhost"; names are checked when they are resolved.
bool ExtDownload_HostIsAllowed(const char* host);
