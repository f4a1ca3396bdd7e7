#pragma once
// Windows Sockets 2, the subset the library calls: probing whether a local
// TCP port is free. Like winsock2.h on Windows it is included on its own,
// not through win32.h, so its names never meet the system's socket headers.
// Error codes are Winsock's (WSAGetLastError); every call but WSAStartup
// fails with WSANOTINITIALISED until WSAStartup succeeded.

#include <cstdint>

#include "platform/win32/types.h"

using SOCKET = UINT_PTR;
#define INVALID_SOCKET (SOCKET)(~0)
#define SOCKET_ERROR (-1)

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define SOMAXCONN 0x7fffffff

#define WSAEINTR 10004L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAENOTSOCK 10038L
#define WSAEPROTOTYPE 10041L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L


#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

using ADDRESS_FAMILY = unsigned short;

struct in_addr {
  union {
    struct {
      unsigned char s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    unsigned long S_addr;
  } S_un;
};
#define s_addr S_un.S_addr

struct sockaddr {
  ADDRESS_FAMILY sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  ADDRESS_FAMILY sin_family;
  unsigned short sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};

int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
// A blocking connect to an IPv4 address; 0, or SOCKET_ERROR with
// WSAECONNREFUSED when nothing listens there.
int connect(SOCKET s, const sockaddr* name, int nameLength);
int closesocket(SOCKET s);

// 1 converted, 0 not an address of that family, -1 (WSAEAFNOSUPPORT) an
// unknown family.
INT inet_pton(INT family, LPCSTR text, PVOID address);
unsigned short htons(unsigned short host);
unsigned short ntohs(unsigned short net);
unsigned long htonl(unsigned long host);
