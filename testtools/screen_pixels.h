// Pixels as they are on screen, read back through GDI, and saved as a PNG
// picture through Windows's imaging component.
#pragma once

#include <windows.h>
#include <wincodec.h>

#include <cstdio>
#include <string>
#include <vector>

struct Image {
    int width = 0;
    int height = 0;
    std::vector<DWORD> pixels;  // 0x00RRGGBB, row by row from the top
};

// Paints width x height pixels with `paint` into a 32-bit bitmap, as Wine's
// window surfaces are, and reads them back.
template <typename Paint>
Image paint_and_read(int width, int height, Paint paint) {
    Image image;
    image.width = width;
    image.height = height;
    if (width <= 0 || height <= 0)
        return image;
    BITMAPINFO format = {};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = width;
    format.bmiHeader.biHeight = -height;  // top row first
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC memory = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(memory, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (memory && bitmap) {
        HGDIOBJ previous = SelectObject(memory, bitmap);
        paint(memory);
        GdiFlush();
        const DWORD* values = static_cast<const DWORD*>(bits);
        image.pixels.assign(values, values + static_cast<size_t>(width) * height);
        for (DWORD& pixel : image.pixels)
            pixel &= 0x00FFFFFF;  // what alpha blending left in the top byte is not colour
        SelectObject(memory, previous);
    }
    if (bitmap)
        DeleteObject(bitmap);
    if (memory)
        DeleteDC(memory);
    return image;
}

inline Image capture_screen(const RECT& area) {
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    return paint_and_read(width, height, [&](HDC memory) {
        HDC screen = GetDC(nullptr);
        BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
        ReleaseDC(nullptr, screen);
    });
}

// Writes the image to `path` as a PNG file: "" when written, else what failed.
inline std::string save_png(const Image& image, const std::wstring& path) {
    if (image.pixels.empty())
        return "no pixels to save";
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IWICImagingFactory* factory = nullptr;
    IWICBitmap* bitmap = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    std::string failed;
    auto step = [&](HRESULT result, const char* what) {
        if (failed.empty() && FAILED(result)) {
            char code[16];
            std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(result));
            failed = std::string(what) + " failed: 0x" + code;
        }
        return failed.empty();
    };
    const UINT stride = static_cast<UINT>(image.width) * sizeof(DWORD);
    BYTE* pixels = reinterpret_cast<BYTE*>(const_cast<DWORD*>(image.pixels.data()));
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;  // 0x00RRGGBB in memory order
    const bool saved =
        step(com, "CoInitializeEx") &&
        step(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&factory)),
             "creating the imaging factory") &&
        step(factory->CreateBitmapFromMemory(image.width, image.height, format, stride,
                                             stride * static_cast<UINT>(image.height), pixels, &bitmap),
             "CreateBitmapFromMemory") &&
        step(factory->CreateStream(&stream), "CreateStream") &&
        step(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE), "opening the picture file") &&
        step(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder), "creating the PNG encoder") &&
        step(encoder->Initialize(stream, WICBitmapEncoderNoCache), "starting the PNG encoder") &&
        step(encoder->CreateNewFrame(&frame, nullptr), "CreateNewFrame") &&
        step(frame->Initialize(nullptr), "starting the frame") &&
        step(frame->SetSize(image.width, image.height), "SetSize") &&
        step(frame->SetPixelFormat(&format), "SetPixelFormat") &&
        step(frame->WriteSource(bitmap, nullptr), "WriteSource") &&
        step(frame->Commit(), "committing the frame") &&
        step(encoder->Commit(), "committing the picture");
    for (IUnknown* object : {static_cast<IUnknown*>(frame), static_cast<IUnknown*>(encoder),
                             static_cast<IUnknown*>(stream), static_cast<IUnknown*>(bitmap),
                             static_cast<IUnknown*>(factory)})
        if (object)
            object->Release();
    if (SUCCEEDED(com))
        CoUninitialize();
    return saved ? "" : failed;
}

// Saves a window as it is on screen, frame and title bar included, as a PNG
// picture: "" when saved, else what went wrong.
inline std::wstring save_window_picture(HWND window, const std::wstring& path) {
    RECT area = {};
    const std::string failed =
        GetWindowRect(window, &area) ? save_png(capture_screen(area), path) : "the window has no place on screen";
    return failed.empty() ? L"" : L"cannot save " + path + L": " + std::wstring(failed.begin(), failed.end());
}
