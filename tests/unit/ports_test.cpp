// The port list from a sysfs tree built here in the shape the kernel gives:
// devices/ holds the hardware, class/tty/ links into it, and devices have
// subsystem (and maybe driver) links to bus/.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../src/internal/comlink_internal.h"

namespace {

// Builds a throwaway sysfs and dev tree under /tmp, points find_in at it and checks the list that
// comes back. The constructor makes the empty class and by-id directories, and the destructor
// removes the lot. device lays out hardware, tty puts a port below it and links it into class/tty,
// and by_id adds a stable name for it. All of this has to be in place before find_in is called, as
// the list is made from the tree at that moment.
class Tree {
public:
    Tree() {
        char tmpl[] = "/tmp/comlink-sysfs.XXXXXX";
        // mkdtemp fills in the X's in place, so tmpl has to be a writable array, and root_ is
        // copied from it.
        root_ = mkdtemp(tmpl) ? tmpl : "";
        sys = root_ + "/sys";
        dev = root_ + "/dev";
        dirs(sys + "/class/tty");
        dirs(dev + "/serial/by-id");
    }
    ~Tree() {
        if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
    }

    // A device below devices/ on bus, bound to driver, with attributes.
    void device(const std::string& path, const std::string& bus, const std::string& driver,
                const std::vector<std::pair<std::string, std::string>>& attrs = {}) {
        std::string d = sys + "/devices/" + path;
        dirs(d);
        if (!bus.empty()) {
            dirs(sys + "/bus/" + bus + "/drivers/" + driver);
            link(sys + "/bus/" + bus, d + "/subsystem");
            if (!driver.empty()) link(sys + "/bus/" + bus + "/drivers/" + driver, d + "/driver");
        }
        for (const auto& a : attrs) write(d + "/" + a.first, a.second);
    }
    // The tty class device of a port below device_path ("": none behind it).
    void tty(const std::string& name, const std::string& device_path,
             const std::vector<std::pair<std::string, std::string>>& attrs = {}) {
        // With no device_path the port goes below devices/virtual/tty and gets no device link.
        std::string parent =
            sys + "/devices/" + (device_path.empty() ? "virtual/tty" : device_path);
        std::string d = parent + "/tty/" + name;
        dirs(d);
        if (!device_path.empty()) link(parent, d + "/device");
        for (const auto& a : attrs) write(d + "/" + a.first, a.second);
        link(d, sys + "/class/tty/" + name);
    }
    void by_id(const std::string& link_name, const std::string& name) {
        // Relative: ../../ttyUSB0 seen from dev/serial/by-id comes out at dev/ttyUSB0. No such
        // node is made here, so the link dangles.
        ASSERT_EQ(symlink(("../../" + name).c_str(), (dev + "/serial/by-id/" + link_name).c_str()),
                  0);
    }

    std::string sys, dev;

private:
    static void dirs(const std::string& path) {
        // Makes each parent in turn: for /tmp/t/sys the calls are for /, /tmp, /tmp/t and then the
        // whole path. Results are ignored because mkdir fails with EEXIST on the ones already
        // there.
        for (std::size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0755);
        mkdir(path.c_str(), 0755);
    }
    static void link(const std::string& target, const std::string& name) {
        // A failed ASSERT leaves only this helper, with the failure recorded; the test itself goes
        // on. Such asserts need a function that returns void.
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
    }
    static void write(const std::string& path, const std::string& value) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        // sysfs ends its values with a newline, so the reader must strip it for vid to equal
        // "0403".
        std::fprintf(f, "%s\n", value.c_str());
        std::fclose(f);
    }
    std::string root_;
};

const comlink::ports::port_info* named(const std::vector<comlink::ports::port_info>& list,
                                       const std::string& n) {
    // The pointer is into list and holds only as long as list is not changed; it is null when no
    // port has the name.
    for (const comlink::ports::port_info& p : list)
        if (p.name == n) return &p;
    return nullptr;
}

TEST(PortList, ReadsUsbAttributesByIdNamesAndUartsFromSysfs) {
    Tree t;
    const std::string usb = "pci0000:00/0000:00:14.0/usb1";
    // The ids belong to the USB device 1-2, while the tty hangs lower, below interface 1-2:1.0 and
    // its ttyUSB0, so they have to be looked for upwards.
    t.device(usb + "/1-2", "usb", "usb",
             {{"idVendor", "0403"},
              {"idProduct", "6001"},
              {"serial", "A10K9XYZ"},
              {"manufacturer", "FTDI"},
              {"product", "FT232R USB UART"}});
    t.device(usb + "/1-2/1-2:1.0", "usb", "ftdi_sio", {{"bInterfaceNumber", "00"}});
    t.device(usb + "/1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    t.tty("ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0");
    t.by_id("usb-FTDI_FT232R_USB_UART_A10K9XYZ-if00-port0", "ttyUSB0");
    t.device("pnp0/00:00", "pnp", "serial", {{"id", "PNP0501"}});
    t.tty("ttyS2", "pnp0/00:00", {{"type", "4"}});
    t.device("platform/serial8250", "platform", "serial8250");
    t.tty("ttyS10", "platform/serial8250", {{"type", "0"}});
    // Neither this nor ptmx has a device link, so both must be missing from the names below.
    t.tty("tty0", "");
    t.tty("ptmx", "");

    std::vector<comlink::ports::port_info> list;
    std::string error;
    ASSERT_TRUE(comlink::ports::find_in(t.sys, t.dev, list, error)) << error;
    std::vector<std::string> names;
    for (const comlink::ports::port_info& p : list) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ttyS2", "ttyS10", "ttyUSB0"}));

    const comlink::ports::port_info* u = named(list, "ttyUSB0");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->device, t.dev + "/ttyUSB0");
    EXPECT_TRUE(u->usb);
    EXPECT_EQ(u->vid, "0403");
    EXPECT_EQ(u->pid, "6001");
    EXPECT_EQ(u->serial, "A10K9XYZ");
    EXPECT_EQ(u->manufacturer, "FTDI");
    EXPECT_EQ(u->product, "FT232R USB UART");
    EXPECT_EQ(u->description, "FT232R USB UART");
    EXPECT_EQ(u->driver, "ftdi_sio");
    EXPECT_EQ(u->by_id, t.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K9XYZ-if00-port0");
    EXPECT_TRUE(u->present);

    const comlink::ports::port_info* s2 = named(list, "ttyS2");
    ASSERT_NE(s2, nullptr);
    EXPECT_FALSE(s2->usb);
    EXPECT_EQ(s2->description, "16550A UART");
    EXPECT_EQ(s2->bus, "pnp");
    EXPECT_TRUE(s2->by_id.empty());
    EXPECT_TRUE(s2->present);

    const comlink::ports::port_info* s10 = named(list, "ttyS10");
    ASSERT_NE(s10, nullptr);
    EXPECT_FALSE(s10->present);  // a legacy port without a UART
}

TEST(PortList, ATreeWithoutATtyClassIsAnError) {
    // Starts with one entry, so the last check shows that a failed search empties the list.
    std::vector<comlink::ports::port_info> list(1);
    std::string error;
    EXPECT_FALSE(comlink::ports::find_in("/nonexistent/sys", "/dev", list, error));
    EXPECT_NE(error.find("class/tty"), std::string::npos) << error;
    EXPECT_TRUE(list.empty());
}

TEST(PortList, NamesSortWithTheirNumbersByValue) {
    // ttyUSB01 and ttyUSB1 have equal numbers, so the first is not less; nor is a name less than
    // itself, as a sort's comparison requires.
    const struct {
        const char *a, *b;
        bool less;
    } cases[] = {{"ttyS2", "ttyS10", true},      {"ttyS10", "ttyS2", false},
                 {"COM9", "COM10", true},        {"ttyACM0", "ttyS0", true},
                 {"ttyUSB01", "ttyUSB1", false}, {"ttyS1", "ttyS1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(comlink::ports::natural_less(c.a, c.b), c.less) << c.a << " " << c.b;
}

}  // namespace
