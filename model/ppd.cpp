// The PostScript Printer Description of a printer: its names, one page size per medium, and the
// colour, landscape and duplex capabilities.
#include "RUDaziziz.h"

#include <sstream>

namespace tavrel {

namespace {

// A value goes between double quotes or stands as an option keyword on one line: a double quote
// would end it early and a control character could start a line of its own.
std::string safe(const std::string& text) {
    // Works on a copy and leaves bytes of 0x80 and above alone: for example the text A"4 followed
    // by a newline becomes A'4 followed by a space.
    std::string result = text;
    for (char& c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = ' ';
        else if (c == '"')
            c = '\'';
    }
    return result;
}

} // namespace

// Builds the whole description in one stream; the three loops over media_sizes walk it in the same
// order, so each medium's area, dimension, page size and region appear at the same position in
// their sections.
std::string printer::ppd() const {
    std::ostringstream out;
    out << "*PPD-Adobe: \"4.3\"\n"
        << "\n"
        << "*%========= General Requirements =========\n"
        << "*Product: \"(" << safe(name) << ")\"\n"
        << "*FormatVersion: \"4.3\"\n"
        << "*FileVersion: \"1.0\"\n"
        << "*NickName: \"" << safe(display_name) << "\"\n"
        << "*PSVersion: \"(3010.106) 3\"\n"
        << "*LanguageEncoding: ISOLatin1\n"
        << "*Manufacturer: \"" << safe(make) << "\"\n"
        << "*ModelName: \"" << safe(model) << "\"\n"
        << "*PCFileName: \"TAVREL01.PPD\"\n"
        << "*LanguageVersion: English\n"
        << "*ShortNickName: \"" << safe(make) << " " << safe(model) << "\"\n"
        << "*DefaultImageableArea: Unknown\n"
        << "*DefaultPaperDimension: Unknown\n";
    // The imageable area is inset by 18 points left and right and 12 points top and bottom: A4 at
    // 595 by 842 gives "18 12 577 830".
    for (std::size_t i = 0; i < media_sizes.size(); ++i) {
        const media& medium = *media_at(i);
        // The display name is the option keyword, so "3x5 (Photo)" goes in with its space and
        // parentheses unchanged, since safe() replaces only control bytes and double quotes.
        const std::string keyword = safe(medium.display_name);
        out << "*ImageableArea " << keyword << ": \"18 12 " << medium.width_points - 18 << " "
            << medium.height_points - 12 << "\"\n"
            << "*PaperDimension " << keyword << ": \"" << medium.width_points << " " << medium.height_points
            << "\"\n";
    }
    out << "\n"
        << "*%========= Page Size Information =========\n"
        << "*OpenUI *PageSize: PickOne\n"
        << "*OrderDependency: 5 AnySetup *PageSize\n"
        << "*DefaultPageSize: Unknown\n";
    // The PageSize and PageRegion entries carry the same dimensions, so choosing either one sets
    // the same page size.
    for (std::size_t i = 0; i < media_sizes.size(); ++i) {
        const media& medium = *media_at(i);
        out << "*PageSize " << safe(medium.display_name) << ": \"<</PageSize[" << medium.width_points << " "
            << medium.height_points << "]/ImagingBBox null>>setpagedevice\"\n";
    }
    out << "*CloseUI: *PageSize\n"
        << "\n"
        << "*%========= Page Region Information =========\n"
        << "*OpenUI *PageRegion: PickOne\n"
        << "*OrderDependency: 5 AnySetup *PageRegion\n"
        << "*DefaultPageRegion: Unknown\n";
    for (std::size_t i = 0; i < media_sizes.size(); ++i) {
        const media& medium = *media_at(i);
        out << "*PageRegion " << safe(medium.display_name) << ": \"<</PageSize[" << medium.width_points << " "
            << medium.height_points << "]/ImagingBBox null>>setpagedevice\"\n";
    }
    out << "*CloseUI: *PageRegion\n"
        << "\n"
        << "*%========= Capabilities =========\n";
    // Only a depth of exactly 24 bits per pixel offers colour; any other value writes no
    // ColorModel section at all.
    if (bpp == 24)
        out << "*ColorModel: True\n"
            << "*OpenUI *ColorModel/Color: PickOne\n"
            << "*DefaultColorModel: RGB\n"
            << "*ColorModel RGB\n"
            << "*ColorModel Gray\n"
            << "*CloseUI: *ColorModel\n";
    if (landscape)
        out << "*LandscapeOrientation: Any\n";
    // The duplex choice defaults to None, so a client that changes nothing prints single-sided.
    if (duplex)
        out << "*OpenUI *Duplex/Double-Sided Printing: PickOne\n"
            << "*OrderDependency: 60 AnySetup *Duplex\n"
            << "*DefaultDuplex: None\n"
            << "*Duplex None/Off\n"
            << "*Duplex DuplexNoTumble/Long Edge\n"
            << "*Duplex DuplexTumble/Short Edge\n"
            << "*CloseUI: *Duplex\n";
    return out.str();
}

} // namespace tavrel
