/* The Python package's load of comlink_c.dll from the Windows .zip, where
 * there is no Windows Python to run it: put in the package's folder, this
 * loads the DLL beside it by its full path as Python's ctypes does (which lets
 * Windows find comlink.dll in that folder too), finds every function the
 * package declares by its plain name, and makes real calls through them.
 * Usage: python_dll_load.exe VERSION FUNCTION...; status 0 when all hold. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "comlink_c.h"

#ifndef LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#endif
#ifndef LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#endif

typedef const char*(COMLINK_C_CALL* version_fn)(void);
typedef comlink_tcpip*(COMLINK_C_CALL* create_fn)(void);
typedef comlink_com*(COMLINK_C_CALL* com_fn)(comlink_tcpip*);
typedef unsigned short(COMLINK_C_CALL* listen_fn)(comlink_tcpip*, const char*, unsigned short);
typedef unsigned short(COMLINK_C_CALL* port_fn)(comlink_tcpip*);
typedef void(COMLINK_C_CALL* destroy_fn)(comlink_com*);

int main(int argc, char** argv) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    wchar_t* slash = n ? wcsrchr(path, L'\\') : NULL;
    if (!slash || (size_t)(slash - path) + 16 >= MAX_PATH || argc < 2) {
        fprintf(stderr, "python_dll_load: no folder of its own, or no version given\n");
        return 2;
    }
    wcscpy(slash + 1, L"comlink_c.dll");
    HMODULE lib = LoadLibraryExW(
        path, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!lib) {
        fprintf(stderr, "python_dll_load: comlink_c.dll beside the package does not load (%lu)\n",
                (unsigned long)GetLastError());
        return 1;
    }
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        if (!GetProcAddress(lib, argv[i])) {
            fprintf(stderr, "python_dll_load: no %s in comlink_c.dll\n", argv[i]);
            status = 1;
        }
    }
    version_fn version = (version_fn)(void (*)(void))GetProcAddress(lib, "comlink_version");
    create_fn create = (create_fn)(void (*)(void))GetProcAddress(lib, "comlink_tcpip_create");
    com_fn com = (com_fn)(void (*)(void))GetProcAddress(lib, "comlink_tcpip_com");
    listen_fn listen = (listen_fn)(void (*)(void))GetProcAddress(lib, "comlink_tcpip_listen");
    port_fn bound = (port_fn)(void (*)(void))GetProcAddress(lib, "comlink_tcpip_bound_port");
    destroy_fn destroy = (destroy_fn)(void (*)(void))GetProcAddress(lib, "comlink_destroy");
    if (!version || !create || !com || !listen || !bound || !destroy) return 1;
    if (strcmp(version(), argv[1]) != 0) {
        fprintf(stderr, "python_dll_load: version %s, not %s\n", version(), argv[1]);
        status = 1;
    }
    comlink_tcpip* t = create();
    if (!t || !listen(t, "127.0.0.1", 0) || bound(t) == 0) {
        fprintf(stderr, "python_dll_load: a listener through the DLL failed\n");
        status = 1;
    }
    if (t) destroy(com(t));
    if (status == 0)
        printf("python_dll_load: comlink_c.dll %s loads beside the package\n", argv[1]);
    return status;
}
