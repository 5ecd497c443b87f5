/* A C program built against the installed comlink_c with pkg-config alone. */
#include <comlink_c.h>

/* Passes two bytes from one pipe channel to a second that borrows the first one's far ends, and
   exits 0 only if both arrive in order. */
int main(void) {
    comlink_pipe* a = comlink_pipe_create();
    comlink_pipe* b = comlink_pipe_create();
    int ok;
    if (!comlink_pipe_initialize(a) ||
        !comlink_pipe_connect_server(b, comlink_pipe_get_peer_read_handle(a),
                                     comlink_pipe_get_peer_write_handle(a)))
        return 1;
    comlink_send_bytes(comlink_pipe_com(a), (const unsigned char*)"hi", 2);
    /* The && fixes the order of the two reads, so 'h' is taken first. */
    ok = comlink_read_byte(comlink_pipe_com(b)) == 'h' &&
         comlink_read_byte(comlink_pipe_com(b)) == 'i';
    comlink_pipe_set_read_handle(b, (void*)-1); /* a owns them */
    comlink_pipe_set_write_handle(b, (void*)-1);
    comlink_pipe_destroy(b);
    comlink_pipe_destroy(a);
    return ok ? 0 : 1;
}
