// Inside the image-file module: the metadata OpenImageIO 2.4 loses between formats, carried by
// the tool. Its readers decode part of an XMP packet into attributes and keep no packet, and its
// writers write none; its PSD reader skips the IPTC record; its TIFF writer stores IPTC only when
// asked. Embedded thumbnails are dropped: they would show the image before the effect.
#ifndef SPALLOW_IMAGEIO_IMAGE_METADATA_H
#define SPALLOW_IMAGEIO_IMAGE_METADATA_H

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <string>

namespace spallow::imageio {

// The attribute the XMP packet travels in, as stored: PNG's keyword for it, under which the
// library's PNG writer stores it as a text chunk and its OpenEXR writer as a string attribute.
inline constexpr const char* kXmpAttribute = "XML:com.adobe.xmp";

// What the library's reader of formatName ("jpeg", "psd", "tiff", "png", "heif") leaves out,
// from the file, into spec: the XMP packet as stored, and a PSD's IPTC record. Its thumbnail
// attributes are erased. The file is rewound; what cannot be read is left out.
void AddStoredMetadata(std::FILE* file, const std::string& formatName, OIIO::ImageSpec& spec);

// Thumbnail attributes erased from spec.
void DropThumbnail(OIIO::ImageSpec& spec);

// The attributes the writer of format needs to store spec's metadata.
void PrepareMetadata(OIIO::ImageSpec& spec, const std::string& format);

// For a TIFF the library wrote at path from spec: spec's XMP packet stored in its first
// directory. Returns what failed, empty when it was stored or there was none.
std::string StoreTiffXmp(const std::string& path, const OIIO::ImageSpec& spec);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_IMAGE_METADATA_H
