// A stand-in HID library for the loader's tests, built in several variants: every call the
// program takes, and hid_version reporting STUB_VERSION, unless the variant leaves one out. The
// loader only looks the calls up; none but hid_version is ever called.
#include <hidapi/hidapi.h>

#include <cstddef>

extern "C" {

int hid_init() {
    return 0;
}
int hid_exit() {
    return 0;
}
hid_device_info* hid_enumerate(unsigned short /*vendor_id*/, unsigned short /*product_id*/) {
    return nullptr;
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
