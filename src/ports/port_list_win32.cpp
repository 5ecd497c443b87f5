// The ports from SetupAPI: every device of the COM port interface class,
// and of the Ports setup class (which some drivers register in alone), by
// the PortName value of its device key. Wine registers no such devices for
// the COM ports it maps to host devices, so when SetupAPI lists none the
// COMn names that QueryDosDevice knows are taken instead, with nothing more
// to tell about them.
//
// setupapi.dll and advapi32.dll are loaded when a list is asked for, not
// imported: the DLLs import only what their documentation names, and a
// program that never lists ports never loads them.
#include <windows.h>
// windows.h first: setupapi.h needs its types.
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "port_list.h"

namespace comlink::ports {
namespace {

// The documented class and interface GUIDs, written out so that no
// initguid.h dance is needed to define them.
const GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The calls used, looked up once. A system without them lists no ports
// from SetupAPI, and the DOS device names stand in.
struct setupapi {
    decltype(&SetupDiGetClassDevsW) get_class_devs = nullptr;
    decltype(&SetupDiEnumDeviceInfo) enum_device_info = nullptr;
    decltype(&SetupDiGetDeviceRegistryPropertyW) get_property = nullptr;
    decltype(&SetupDiOpenDevRegKey) open_dev_reg_key = nullptr;
    decltype(&SetupDiGetDeviceInstanceIdW) get_instance_id = nullptr;
    decltype(&SetupDiDestroyDeviceInfoList) destroy_list = nullptr;
    decltype(&RegQueryValueExW) query_value = nullptr;
    decltype(&RegCloseKey) close_key = nullptr;
    bool ok = false;
};

template <class F>
void look_up(F& to, HMODULE dll, const char* name) {
    // Through a plain function pointer type, as GetProcAddress's result is
    // meant to be converted.
    to = dll ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)))
             : nullptr;
}

const setupapi& api() {
    static const setupapi a = [] {
        setupapi f;
        HMODULE dev = LoadLibraryW(L"setupapi.dll");
        HMODULE reg = LoadLibraryW(L"advapi32.dll");
        look_up(f.get_class_devs, dev, "SetupDiGetClassDevsW");
        look_up(f.enum_device_info, dev, "SetupDiEnumDeviceInfo");
        look_up(f.get_property, dev, "SetupDiGetDeviceRegistryPropertyW");
        look_up(f.open_dev_reg_key, dev, "SetupDiOpenDevRegKey");
        look_up(f.get_instance_id, dev, "SetupDiGetDeviceInstanceIdW");
        look_up(f.destroy_list, dev, "SetupDiDestroyDeviceInfoList");
        look_up(f.query_value, reg, "RegQueryValueExW");
        look_up(f.close_key, reg, "RegCloseKey");
        f.ok = f.get_class_devs && f.enum_device_info && f.get_property && f.open_dev_reg_key &&
               f.get_instance_id && f.destroy_list && f.query_value && f.close_key;
        return f;  // the DLLs stay loaded for the process's life
    }();
    return a;
}

std::string narrow(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(n - 1));
    return s;
}

// A string property of the device; for a list (REG_MULTI_SZ, the hardware
// ids) its first entry, the most specific one.
std::string property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD which) {
    wchar_t buf[1024];
    DWORD type = 0;
    std::memset(buf, 0, sizeof buf);
    if (!api().get_property(set, &dev, which, &type, reinterpret_cast<BYTE*>(buf),
                            sizeof buf - 2 * sizeof(wchar_t), nullptr))
        return {};
    if (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ) return {};
    return narrow(buf);
}

// The port's name ("COM3") from the PortName value of its device key.
std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& dev) {
    HKEY key = api().open_dev_reg_key(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t buf[256];
    std::memset(buf, 0, sizeof buf);
    DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
    LONG rc =
        api().query_value(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    api().close_key(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
    return narrow(buf);
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Four hex digits after tag ("VID_") in a hardware id, lower case as sysfs
// gives them; empty when absent.
std::string id_after(const std::string& hwid, const char* tag) {
    std::size_t at = upper(hwid).find(tag);
    if (at == std::string::npos) return {};
    std::string v = hwid.substr(at + std::strlen(tag), 4);
    if (v.size() != 4) return {};
    for (char& c : v) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return v;
}

// A USB device's instance id is USB\VID_xxxx&PID_xxxx\SERIAL when the device
// reports a serial number; Windows makes one up with '&' in it otherwise.
// Other enumerators (a vendor's own bus driver) number their devices in
// the last part: no serial number there.
std::string serial_of(HDEVINFO set, SP_DEVINFO_DATA& dev) {
    wchar_t buf[512];
    std::memset(buf, 0, sizeof buf);
    if (!api().get_instance_id(set, &dev, buf, sizeof buf / sizeof buf[0] - 1, nullptr)) return {};
    std::string id = narrow(buf);
    if (upper(id).compare(0, 4, "USB\\") != 0) return {};
    std::size_t slash = id.rfind('\\');
    if (slash == std::string::npos) return {};
    std::string last = id.substr(slash + 1);
    return last.find('&') == std::string::npos ? last : std::string();
}

void from_setupapi(const GUID& guid, DWORD flags, std::vector<port_info>& out) {
    if (!api().ok) return;
    HDEVINFO set = api().get_class_devs(&guid, nullptr, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA dev;
    for (DWORD i = 0;; ++i) {
        std::memset(&dev, 0, sizeof dev);
        dev.cbSize = sizeof dev;
        if (!api().enum_device_info(set, i, &dev)) break;
        port_info p;
        p.name = port_name(set, dev);
        // The Ports class also holds printer ports (LPTn): only COM ports.
        if (upper(p.name).compare(0, 3, "COM") != 0) continue;
        bool seen = false;
        for (const port_info& q : out) seen = seen || q.name == p.name;
        if (seen) continue;
        p.device = p.name;
        p.description = property(set, dev, SPDRP_FRIENDLYNAME);
        if (p.description.empty()) p.description = property(set, dev, SPDRP_DEVICEDESC);
        p.hardware = property(set, dev, SPDRP_HARDWAREID);
        p.manufacturer = property(set, dev, SPDRP_MFG);
        p.driver = property(set, dev, SPDRP_SERVICE);
        p.bus = property(set, dev, SPDRP_ENUMERATOR_NAME);
        std::transform(p.bus.begin(), p.bus.end(), p.bus.begin(),
                       [](char c) { return static_cast<char>(std::tolower(c)); });
        p.vid = id_after(p.hardware, "VID_");
        p.pid = id_after(p.hardware, "PID_");
        p.usb = !p.vid.empty() && !p.pid.empty();
        if (p.usb) {
            p.serial = serial_of(set, dev);
            p.product = property(set, dev, SPDRP_DEVICEDESC);
        } else {
            p.vid.clear();
            p.pid.clear();
        }
        out.push_back(std::move(p));
    }
    api().destroy_list(set);
}

// The COMn names among the system's DOS device names.
bool from_dos_devices(std::vector<port_info>& out) {
    std::vector<char> buf(64 * 1024);
    DWORD n = 0;
    for (;;) {
        n = QueryDosDeviceA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n != 0) break;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= (16u << 20)) return false;
        buf.resize(buf.size() * 4);
    }
    for (const char* s = buf.data(); s < buf.data() + n && *s; s += std::strlen(s) + 1) {
        std::string name = upper(s);
        if (name.size() < 4 || name.compare(0, 3, "COM") != 0) continue;
        bool digits = true;
        for (std::size_t i = 3; i < name.size(); ++i)
            digits = digits && std::isdigit(static_cast<unsigned char>(name[i]));
        if (!digits) continue;
        bool seen = false;
        for (const port_info& q : out) seen = seen || q.name == name;
        if (seen) continue;
        port_info p;
        p.name = p.device = name;
        out.push_back(std::move(p));
    }
    return true;
}

}  // namespace

bool find(std::vector<port_info>& out, std::string& error) {
    out.clear();
    from_setupapi(kComPortInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, out);
    from_setupapi(kPortsClass, DIGCF_PRESENT, out);
    if (out.empty() && !from_dos_devices(out)) {
        error = "cannot list the DOS device names";
        return false;
    }
    std::sort(out.begin(), out.end(),
              [](const port_info& a, const port_info& b) { return natural_less(a.name, b.name); });
    return true;
}

bool find_in(const std::string&, const std::string&, std::vector<port_info>& out,
             std::string& error) {
    return find(out, error);
}

}  // namespace comlink::ports
