/* comlink: one polled, unframed byte stream over a serial port, a TCP
 * connection, a pair of anonymous pipes or the process's console.
 *
 * A program creates one channel object, writes its public settings, opens it
 * with the class's own set-up operations and then moves bytes through the
 * operations that every channel shares, usually through a TCom pointer.
 *
 * Abort may be written by another thread while an operation waits or retries;
 * every loop re-reads it on each pass. The library reads it with a relaxed
 * atomic load, so a writer that wants to be race-free in the C++ memory model
 * stores it atomically too (std::atomic_ref in C++20, or __atomic_store_n).
 */
#ifndef COMLINK_H
#define COMLINK_H

/* The version: the one place it is written (the build reads it here, and
 * comlink_c.h carries the same numbers). */
#ifndef COMLINK_VERSION_MAJOR
#define COMLINK_VERSION_MAJOR 0
#define COMLINK_VERSION_MINOR 2
#define COMLINK_VERSION_PATCH 0
#define COMLINK_VERSION_STRING "0.2.0"
#endif

#if defined(_WIN32)
#if defined(COMLINK_BUILD)
#define COMLINK_API __declspec(dllexport)
#else
#define COMLINK_API __declspec(dllimport)
#endif
#else
#define COMLINK_API __attribute__((visibility("default")))
#endif

class COMLINK_API TCom {
public:
    TCom();
    virtual ~TCom();

    virtual unsigned short BytesReady() = 0;
    virtual void BufferByte(unsigned char Byte) = 0;
    virtual void BufferBytes(unsigned char* Data, unsigned short Count) = 0;
    virtual unsigned short Carrier() = 0;
    virtual void ClearOutbound() = 0;
    virtual void ClearInbound() = 0;
    virtual unsigned char ReadByte() = 0;
    virtual unsigned short ReadBytes(unsigned char* Data, unsigned short Count) = 0;
    virtual void SendByte(unsigned char Byte) = 0;
    virtual void SendBytes(unsigned char* Data, unsigned short Count) = 0;
    virtual void UnbufferBytes() = 0;

    unsigned short Abort;
    unsigned short InboundCount;
    unsigned short OutboundCount;
    unsigned char InboundBuffer[2048];
    unsigned char OutboundBuffer[128];
    unsigned char* InboundCursor;
};

/* Serial port. PortName is a device path ("/dev/ttyUSB0") or a Windows-style
 * name: "COMn" and "\\.\COMn" open the n-th serial port (/dev/ttyS<n-1> on
 * POSIX). */
class COMLINK_API TSerial : public TCom {
public:
    TSerial();
    virtual ~TSerial();

    unsigned short Initialize();
    void SetParameters(unsigned int Baud, unsigned short DataBits, unsigned char Parity,
                       unsigned short StopBits);
    void SetDTR(unsigned short Level);
    void SetRTS(unsigned short Level);

    virtual unsigned short BytesReady();
    virtual void BufferByte(unsigned char Byte);
    virtual void BufferBytes(unsigned char* Data, unsigned short Count);
    virtual unsigned short Carrier();
    virtual void ClearOutbound();
    virtual void ClearInbound();
    virtual unsigned char ReadByte();
    virtual unsigned short ReadBytes(unsigned char* Data, unsigned short Count);
    virtual void SendByte(unsigned char Byte);
    virtual void SendBytes(unsigned char* Data, unsigned short Count);
    virtual void UnbufferBytes();

    char PortName[32];
    unsigned int Baud;
    unsigned short DataBits;
    unsigned short StopBits;
    unsigned char Parity;
    void* PortHandle; /* (void*)-1 when not open */
};

/* One TCP connection: client (ConnectServer), single-client server
 * (Initialize(port, 0), then WaitClient until nonzero) or a connected socket
 * handed in (Initialize(any, socket)). */
class COMLINK_API TTcpip : public TCom {
public:
    TTcpip();
    virtual ~TTcpip();

    unsigned short Initialize(unsigned short Port, unsigned short Socket);
    unsigned short ConnectServer(char* Host, unsigned short Port);
    unsigned short WaitClient();
    void ClosePort();

    virtual unsigned short BytesReady();
    virtual void BufferByte(unsigned char Byte);
    virtual void BufferBytes(unsigned char* Data, unsigned short Count);
    virtual unsigned short Carrier();
    virtual void ClearOutbound();
    virtual void ClearInbound();
    virtual unsigned char ReadByte();
    virtual unsigned short ReadBytes(unsigned char* Data, unsigned short Count);
    virtual void SendByte(unsigned char Byte);
    virtual void SendBytes(unsigned char* Data, unsigned short Count);
    virtual void UnbufferBytes();

    char PeerAddress[16];
    char PeerName[128];
    char LocalAddress[16];
    unsigned int LocalIP;
    unsigned int DataSocket;   /* 0: none */
    unsigned int ListenSocket; /* 0: none */
    unsigned short ConnectionLost;
    unsigned short ReadIndex;
};

/* Two anonymous pipes, one per direction. Initialize creates both (all four
 * ends inheritable); the other process adopts PeerReadHandle and
 * PeerWriteHandle with ConnectServer. On POSIX a handle is a descriptor
 * number held in a void*; (void*)-1 means none. */
class COMLINK_API TPipe : public TCom {
public:
    TPipe();
    virtual ~TPipe();

    unsigned short Initialize();
    unsigned short ConnectServer(void* ReadHandle, void* WriteHandle);

    virtual unsigned short BytesReady();
    virtual void BufferByte(unsigned char Byte);
    virtual void BufferBytes(unsigned char* Data, unsigned short Count);
    virtual unsigned short Carrier();
    virtual void ClearOutbound();
    virtual void ClearInbound();
    virtual unsigned char ReadByte();
    virtual unsigned short ReadBytes(unsigned char* Data, unsigned short Count);
    virtual void SendByte(unsigned char Byte);
    virtual void SendBytes(unsigned char* Data, unsigned short Count);
    virtual void UnbufferBytes();

    void* PeerReadHandle;
    void* PeerWriteHandle;
    void* ReadHandle;
    void* WriteHandle;
};

/* The process's console: keys in, standard output out. Every TStdio of a
 * process shares the one keyboard and the one output stream. */
class COMLINK_API TStdio : public TCom {
public:
    TStdio();
    virtual ~TStdio();

    unsigned short Initialize();

    virtual unsigned short BytesReady();
    virtual void BufferByte(unsigned char Byte);
    virtual void BufferBytes(unsigned char* Data, unsigned short Count);
    virtual unsigned short Carrier();
    virtual void ClearOutbound();
    virtual void ClearInbound();
    virtual unsigned char ReadByte();
    virtual unsigned short ReadBytes(unsigned char* Data, unsigned short Count);
    virtual void SendByte(unsigned char Byte);
    virtual void SendBytes(unsigned char* Data, unsigned short Count);
    virtual void UnbufferBytes();
};

#endif
