/*
 * Sends two bytes between two TPipe objects through their TCom base and exits 0 if they arrive in
 * order.
 */
#include <comlink.h>

int main() {
    TPipe a, b;
    if (!a.Initialize() || !b.ConnectServer(a.PeerReadHandle, a.PeerWriteHandle)) return 1;
    unsigned char hi[2] = {'h', 'i'};
    TCom& out = a;
    out.SendBytes(hi, 2);
    TCom& in = b;
    int ok = in.ReadByte() == 'h' && in.ReadByte() == 'i';
    // Locals are destroyed in reverse order, so b goes before a.
    b.ReadHandle = b.WriteHandle = reinterpret_cast<void*>(-1);  // a owns them
    return ok ? 0 : 1;
}
