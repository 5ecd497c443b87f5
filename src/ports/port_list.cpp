/*
 * Orders names by walking both at once, taking digit runs that meet as whole numbers and other
 * characters singly.
 */
#include "port_list.h"

#include <cctype>

namespace comlink::ports {

bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t i2 = i, j2 = j;
            while (i2 < a.size() && a[i2] == '0') ++i2;
            while (j2 < b.size() && b[j2] == '0') ++j2;
            std::size_t ie = i2, je = j2;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            // Without leading zeros the longer run is the larger number, so nothing is converted
            // or can overflow: 2 sorts before 10, one digit against two.
            if (ie - i2 != je - j2) return ie - i2 < je - j2;
            int c = a.compare(i2, ie - i2, b, j2, je - j2);
            if (c != 0) return c < 0;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // A name that is a prefix of the other sorts first; COM07 and COM7 both have 0 left, so
    // neither is less.
    return a.size() - i < b.size() - j;
}

}  // namespace comlink::ports
