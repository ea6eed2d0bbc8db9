// A stand-in HID library for the loader's tests, built in several variants: every call the
// program takes, and hid_version reporting STUB_VERSION, unless the variant leaves one out. The
// loader only looks the calls up; none but hid_version is ever called, except in the variant
// that lists interfaces, which a run lists.
#include <hidapi/hidapi.h>

#include <cstddef>

extern "C" {

int hid_init() {
    return 0;
}
int hid_exit() {
    return 0;
}
hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
#ifdef STUB_LISTS_UNREAD_USAGE_PAGE
    // One interface of every product asked for, as a build that reads no report descriptor lists
    // it: usage page 0.
    static char path[] = "1-1:1.0";
    static hid_device_info info{};
    info = hid_device_info{};
    info.path = path;
    info.vendor_id = vendor_id;
    info.product_id = product_id;
    return &info;
#else
    (void)vendor_id;
    (void)product_id;
    return nullptr;
#endif
}
void hid_free_enumeration(hid_device_info* /*devs*/) {}
hid_device* hid_open_path(const char* /*path*/) {
    return nullptr;
}
int hid_send_feature_report(hid_device* /*dev*/, const unsigned char* /*data*/,
                            std::size_t /*length*/) {
    return -1;
}
int hid_get_feature_report(hid_device* /*dev*/, unsigned char* /*data*/, std::size_t /*length*/) {
    return -1;
}
const wchar_t* hid_error(hid_device* /*dev*/) {
    return nullptr;
}
#ifndef STUB_WITHOUT_CLOSE
void hid_close(hid_device* /*dev*/) {}
#endif
#ifdef STUB_VERSION
const hid_api_version* hid_version() {
    static const hid_api_version version = {STUB_VERSION};
    return &version;
}
#endif
}
