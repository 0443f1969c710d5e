/*
 * Turns a set of per-speaker figures, and the mix figures when there are any, into three
 * renderings: a fixed-width table, CSV and JSON. The renderings are independent of one another and
 * return strings without writing anything, so they can be called in any order. They share spreadLu
 * for the range across speakers. Table and CSV pass measurements through number, which rounds,
 * while JSON keeps the doubles unrounded. Findings holds the speakers by reference, so that vector
 * must outlive the call.
 */
#include "report.h"

#include "shown.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// Must equal the 20 in the "%-20s" of both heading lines in tableText, or the rows shift against
// their headings.
constexpr int kNameColumns = 20;

// Infinities are spelled out here so that silence reads the same on each platform; -23.04 gives
// "-23.0" at the default single decimal.
std::string number(double v, int decimals = 1) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Formats into a fixed buffer, so anything past 511 bytes is cut off without notice; text of
// unbounded length, such as a speaker's name, has to be appended outside it. The attribute lets
// the compiler check arguments against the format, which is why strings are passed as c_str().
__attribute__((format(printf, 1, 2))) std::string line(const char* format, ...) {
    char text[512];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    return text;
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled.
std::string csvField(const std::string& text) {
    // Plain fields go out untouched; a,"b" becomes "a,""b""".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Multiplying by 100.0 first makes the division floating point: 1 of 8 gives 12.5, not 0. An empty
// whole gives 0.
double percent(long part, long whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

}  // namespace

// The limits start inverted, so hi stays below lo when no speaker has a finite loudness, and the
// result is 0. With -23, -18.5 and -inf the silent one is skipped and the spread is 4.5; a single
// finite value gives 0.
double spreadLu(const std::vector<SpeakerFigures>& speakers, bool output) {
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& s : speakers) {
        const double v = output ? s.out.integratedLufs : s.in.integratedLufs;
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return hi >= lo ? hi - lo : 0.0;
}

// Each row is the fitted name followed by formatted numbers. The name bypasses line because printf
// pads by bytes, which would misalign names with multi-byte characters.
std::string tableText(const Findings& f) {
    std::string t;
    t += line("%-20s %26s   %26s   %s\n", "", "--------- input ---------",
              "--------- output --------", "------- its ceiling -------");
    t += line("%-20s %8s %8s %8s   %8s %8s %8s   %7s %8s %10s\n", "speaker", "LUFS", "LRA LU",
              "peak dB", "LUFS", "LRA LU", "peak dB", "dBFS", "above %", "longest ms");
    // Names are lined up as a terminal shows them, cut in the middle when too long.
    for (const auto& s : f.speakers)
        t +=
            fitted(s.name, kNameColumns) +
            line(" %8s %8s %8s   %8s %8s %8s   %7s %8s %10s\n", number(s.in.integratedLufs).c_str(),
                 number(s.in.rangeLu).c_str(), number(s.in.samplePeakDbfs).c_str(),
                 number(s.out.integratedLufs).c_str(), number(s.out.rangeLu).c_str(),
                 number(s.out.samplePeakDbfs).c_str(), number(s.ceilingDbfs).c_str(),
                 number(100 * s.above.share, 2).c_str(), number(s.above.longestMs).c_str());
    // One speaker is apart from no one.
    if (f.speakers.size() > 1)
        t += line("\nSpread of integrated loudness across speakers: %s LU before, %s LU after.\n",
                  number(spreadLu(f.speakers, false)).c_str(),
                  number(spreadLu(f.speakers, true)).c_str());
    else if (f.mix) t += "\n";
    // The wording depends on the count of clipped samples, not on the peak. The share gets three
    // decimals because it can be tiny: 20 of 1,000,000 samples is 0.002 %, which one decimal would
    // show as 0.0.
    if (f.mix) {
        if (f.mix->clipped == 0)
            t += line("The mix never reaches full scale (peak %s dBFS).\n",
                      number(f.mix->peakDbfs).c_str());
        else
            t += line(
                "The mix clips: %s %% of its samples are held at full scale (the sum "
                "peaks at %s dBFS); --stagger or --turns lets the speakers take turns.\n",
                number(percent(f.mix->clipped, f.mix->samples), 3).c_str(),
                ("+" + number(f.mix->peakDbfs)).c_str());
    }
    return t;
}

// The fields of a row are joined by hand, so their order must follow the header's; a new column
// has to be added in both places. The mix figures are left out: clipped_samples is the speaker's
// own count.
std::string csvText(const Findings& f) {
    // Computed once and repeated on each row, since a flat file has no other place for a figure
    // about all speakers.
    const double spreadIn = spreadLu(f.speakers, false), spreadOut = spreadLu(f.speakers, true);
    std::string t =
        "speaker,in_lufs,in_lra_lu,in_peak_dbfs,out_lufs,out_lra_lu,out_peak_dbfs,"
        "above_ceiling_percent,longest_above_ms,ceiling_dbfs,non_finite_samples,"
        "spread_in_lu,spread_out_lu,clipped_samples,missing_seconds\n";
    // The share is a fraction, so 0.0125 is written as 1.250.
    for (const auto& s : f.speakers)
        t += csvField(s.name) + "," + number(s.in.integratedLufs, 2) + "," +
             number(s.in.rangeLu, 2) + "," + number(s.in.samplePeakDbfs, 2) + "," +
             number(s.out.integratedLufs, 2) + "," + number(s.out.rangeLu, 2) + "," +
             number(s.out.samplePeakDbfs, 2) + "," + number(100 * s.above.share, 3) + "," +
             number(s.above.longestMs, 2) + "," + number(s.ceilingDbfs, 2) + "," +
             std::to_string(s.nonFinite) + "," + number(spreadIn, 2) + "," + number(spreadOut, 2) +
             "," + std::to_string(s.clipped) + "," + number(s.missingSeconds, 3) + "\n";
    return t;
}

std::string jsonText(const Findings& f) {
    // JSON has no infinity: silence reads as null.
    auto value = [](double v) { return std::isfinite(v) ? QJsonValue(v) : QJsonValue(); };
    // Used for both in and out, so the two objects have the same keys.
    auto loudness = [&](const Loudness& l) {
        return QJsonObject{{"lufs", value(l.integratedLufs)},
                           {"lra_lu", value(l.rangeLu)},
                           {"peak_dbfs", value(l.samplePeakDbfs)}};
    };
    QJsonArray speakers;
    for (const auto& s : f.speakers)
        speakers.append(QJsonObject{{"speaker", QString::fromStdString(s.name)},
                                    {"file", QString::fromStdString(s.path)},
                                    {"in", loudness(s.in)},
                                    {"out", loudness(s.out)},
                                    {"ceiling_dbfs", value(s.ceilingDbfs)},
                                    {"above_ceiling_percent", 100 * s.above.share},
                                    {"longest_above_ms", s.above.longestMs},
                                    {"non_finite_samples", static_cast<double>(s.nonFinite)},
                                    {"clipped_samples", static_cast<double>(s.clipped)},
                                    {"missing_seconds", s.missingSeconds}});
    QJsonObject root{{"speakers", speakers},
                     {"spread_in_lu", spreadLu(f.speakers, false)},
                     {"spread_out_lu", spreadLu(f.speakers, true)}};
    // Without a mix the key is absent rather than null, so scripts must test for it.
    if (f.mix)
        root["mix"] = QJsonObject{{"channels", f.mix->channels},
                                  {"clipped_percent", percent(f.mix->clipped, f.mix->samples)},
                                  {"peak_dbfs", value(f.mix->peakDbfs)}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}
