#include "plot.h"

#include "interruption.h"
#include "temp_folder.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

constexpr int kWidth = 1200;
constexpr int kHeader = 22;       // the speaker's name and figures
constexpr int kStrip = 150;       // each of the two graphs of a panel
constexpr int kGap = 26;          // between them, for the time labels
constexpr int kPanelHeight = kHeader + kStrip + kGap + kStrip + 40;
constexpr int kLeft = 70, kRight = 20, kTitle = 48;
constexpr double kFloorDb = -60.0;  // the bottom of both graphs, dBFS and LUFS
constexpr int kMostTicks = 12;

const QColor kBefore(120, 120, 120), kAfter(30, 90, 200), kCeiling(220, 30, 30);

QString clock(int seconds) {
    return seconds >= 3600 ? QString("%1:%2:%3")
                                 .arg(seconds / 3600)
                                 .arg(seconds / 60 % 60, 2, 10, QChar('0'))
                                 .arg(seconds % 60, 2, 10, QChar('0'))
                           : QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

QString lufs(double v) {
    return std::isfinite(v) ? QString::number(v, 'f', 1) : QString("silent");
}

// The smallest round step that leaves at most kMostTicks labels on the axis.
int tickStep(double seconds) {
    static const int steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
    for (int s : steps)
        if (seconds / s <= kMostTicks) return s;
    return static_cast<int>(std::ceil(seconds / kMostTicks / 3600.0)) * 3600;
}

double yOf(const QRectF& area, double db) {
    return area.top() + area.height() * (std::clamp(db, kFloorDb, 0.0) / kFloorDb);
}

// The lowest and highest level seen in each column of pixels: the band between them, and its top
// edge as a line of its own, so that pauses do not fill the picture.
struct Band {
    QPolygonF area, top;
};

Band levelBand(const LevelTrace& trace, const QRectF& area, double seconds) {
    const auto& buckets = trace.buckets();
    const double bucket = trace.bucketSeconds();
    const int columns = static_cast<int>(area.width());
    QPolygonF top, bottom;
    for (int c = 0; c < columns; ++c) {
        const double t0 = seconds * c / columns, t1 = seconds * (c + 1) / columns;
        const long first = static_cast<long>(t0 / bucket);
        const long last = std::max(first + 1, static_cast<long>(std::ceil(t1 / bucket)));
        if (first >= static_cast<long>(buckets.size())) break;
        int16_t low = 32767, high = 0;
        for (long b = first; b < std::min<long>(last, buckets.size()); ++b) {
            low = std::min(low, buckets[b].low);
            high = std::max(high, buckets[b].high);
        }
        const double yHigh = yOf(area, dbfs(high)), yLow = yOf(area, dbfs(low));
        top << QPointF(area.left() + c, yHigh) << QPointF(area.left() + c + 1, yHigh);
        bottom << QPointF(area.left() + c, yLow) << QPointF(area.left() + c + 1, yLow);
    }
    Band band{top, top};
    std::reverse(bottom.begin(), bottom.end());
    band.area += bottom;
    return band;
}

void drawBand(QPainter& painter, const Band& band, const QColor& color) {
    QColor fill = color;
    fill.setAlpha(70);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPolygon(band.area);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 1.0));
    painter.drawPolyline(band.top);
}

// One step per bucket; silence (below the graph) breaks the line.
void drawLoudness(QPainter& painter, const std::vector<double>& buckets, double bucketSeconds,
                  const QRectF& area, double seconds, const QColor& color) {
    QPainterPath path;
    bool drawing = false;
    for (size_t b = 0; b < buckets.size(); ++b) {
        if (!(buckets[b] >= kFloorDb)) {
            drawing = false;
            continue;
        }
        const double x0 = area.left() + area.width() * std::min(1.0, b * bucketSeconds / seconds);
        const double x1 =
            area.left() + area.width() * std::min(1.0, (b + 1) * bucketSeconds / seconds);
        const double y = yOf(area, buckets[b]);
        if (drawing) path.lineTo(x0, y);
        else path.moveTo(x0, y);
        path.lineTo(x1, y);
        drawing = true;
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 1.6));
    painter.drawPath(path);
}

void drawAxes(QPainter& painter, const QRectF& area, double seconds, const QString& unit) {
    const QPen grid(QColor(225, 225, 225), 1);
    for (double db = 0; db >= kFloorDb; db -= 10) {
        const double y = yOf(area, db);
        painter.setPen(grid);
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(0, y - 8, kLeft - 8, 16), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(db));
    }
    painter.save();
    painter.translate(12, area.center().y());
    painter.rotate(-90);
    painter.drawText(QRectF(-area.height() / 2, -8, area.height(), 16), Qt::AlignCenter, unit);
    painter.restore();
    const int step = tickStep(seconds);
    for (int t = 0; t <= seconds; t += step) {
        const double x = area.left() + area.width() * t / seconds;
        painter.setPen(grid);
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(x - 30, area.bottom() + 4, 60, 16), Qt::AlignHCenter, clock(t));
    }
    painter.setPen(Qt::black);
    painter.drawRect(area);
}

void drawHorizontal(QPainter& painter, const QRectF& area, double db, const QColor& color) {
    if (!(db >= kFloorDb)) return;
    painter.setPen(QPen(color, 1.2, Qt::DashLine));
    const double y = yOf(area, db);
    painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
}

QString resolutionText(double seconds) {
    return seconds < 1.0 ? QString("%1 s").arg(seconds, 0, 'f', 1)
                         : QString("%1 s").arg(seconds, 0, 'g', 4);
}

}  // namespace

LoudnessSeries loudnessSeries(const std::vector<SpeakerFigures>& speakers) {
    long steps = 1;
    for (const auto& s : speakers)
        steps = std::max({steps, s.inLoudness.stepsPerBucket(), s.outLoudness.stepsPerBucket()});
    LoudnessSeries series;
    series.bucketSeconds = double(steps) * LoudnessTrace::kStepSeconds;
    for (const auto& s : speakers) {
        LoudnessTrace in = s.inLoudness, out = s.outLoudness;
        in.coarsen(steps);
        out.coarsen(steps);
        series.in.push_back(in.buckets());
        series.out.push_back(out.buckets());
    }
    return series;
}

std::string loudnessSeriesCsv(const std::vector<SpeakerFigures>& speakers) {
    const LoudnessSeries series = loudnessSeries(speakers);
    auto number = [](double v) {
        char text[32];
        if (std::isfinite(v)) std::snprintf(text, sizeof text, "%.2f", v);
        else std::snprintf(text, sizeof text, "-inf");
        return std::string(text);
    };
    std::string csv = "speaker,start_s,end_s,in_short_term_lufs,out_short_term_lufs\n";
    for (size_t k = 0; k < speakers.size(); ++k) {
        std::string name = speakers[k].name;
        if (name.find_first_of(",\"\r\n") != std::string::npos) {
            std::string quoted = "\"";
            for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            name = quoted + "\"";
        }
        const size_t n = std::max(series.in[k].size(), series.out[k].size());
        for (size_t b = 0; b < n; ++b) {
            const double in = b < series.in[k].size() ? series.in[k][b] : -HUGE_VAL;
            const double out = b < series.out[k].size() ? series.out[k][b] : -HUGE_VAL;
            csv += name + "," + number(b * series.bucketSeconds) + "," +
                   number((b + 1) * series.bucketSeconds) + "," + number(in) + "," +
                   number(out) + "\n";
        }
    }
    return csv;
}

bool writePlot(const std::string& path, const std::vector<SpeakerFigures>& speakers) {
    // Without a runtime folder Qt makes one in TMPDIR and leaves it there; this one goes.
    std::optional<TempFolder> runtime;
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        runtime.emplace("calmcrest-audition-runtime");
        setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    }
    int argc = 1;
    char name[] = "calmcrest-audition";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);  // fonts need an application, even offscreen

    const LoudnessSeries series = loudnessSeries(speakers);
    const int height = static_cast<int>(speakers.size()) * kPanelHeight + kTitle;
    QImage image(kWidth, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);

    long longest = 1;
    for (const auto& s : speakers) longest = std::max(longest, s.frames);
    const double seconds = double(longest) / kClientRate;

    painter.setPen(Qt::black);
    QFont title = painter.font();
    title.setPointSize(10);
    title.setBold(true);
    painter.setFont(title);
    painter.drawText(QRectF(kLeft, 4, kWidth - kLeft - kRight, 20), Qt::AlignLeft,
                     "Calmcrest, per speaker: above, 10 ms sample peaks (dBFS), highest (line) and "
                     "lowest (band) per pixel, under the speaker's ceiling (red);");
    painter.drawText(QRectF(kLeft, 22, kWidth - kLeft - kRight, 20), Qt::AlignLeft,
                     QString("below, short-term loudness (EBU, 3 s; LUFS), the highest per %1, "
                             "and the integrated loudness (dashed). Before: grey; after: blue.")
                         .arg(resolutionText(series.bucketSeconds)));
    QFont normal = painter.font();
    normal.setPointSize(9);
    normal.setBold(false);
    QFont bold = normal;
    bold.setBold(true);

    for (size_t k = 0; k < speakers.size(); ++k) {
        const SpeakerFigures& s = speakers[k];
        const double top = kTitle + k * kPanelHeight;
        const QRectF peaks(kLeft, top + kHeader, kWidth - kLeft - kRight, kStrip);
        const QRectF loudness(kLeft, peaks.bottom() + kGap, peaks.width(), kStrip);
        painter.setFont(bold);
        painter.setPen(Qt::black);
        painter.drawText(QRectF(kLeft, top + 2, peaks.width(), 18), Qt::AlignLeft,
                         QString("%1   ceiling %2 dBFS   integrated loudness %3 LUFS before, %4 "
                                 "LUFS after")
                             .arg(QString::fromStdString(s.name))
                             .arg(s.ceilingDbfs, 0, 'g', 3)
                             .arg(lufs(s.in.integratedLufs))
                             .arg(lufs(s.out.integratedLufs)));
        painter.setFont(normal);
        drawAxes(painter, peaks, seconds, "peak, dBFS");
        drawAxes(painter, loudness, seconds, "loudness, LUFS");

        drawBand(painter, levelBand(s.inTrace, peaks, seconds), kBefore);
        drawBand(painter, levelBand(s.outTrace, peaks, seconds), kAfter);
        drawHorizontal(painter, peaks, s.ceilingDbfs, kCeiling);

        drawLoudness(painter, series.in[k], series.bucketSeconds, loudness, seconds, kBefore);
        drawLoudness(painter, series.out[k], series.bucketSeconds, loudness, seconds, kAfter);
        drawHorizontal(painter, loudness, s.in.integratedLufs, kBefore);
        drawHorizontal(painter, loudness, s.out.integratedLufs, kAfter);
    }
    painter.end();
    bool saved = false;
    // Made whole or removed: an interruption waits for the file to be written.
    interruption::atomically([&] { saved = image.save(QString::fromStdString(path), "PNG"); });
    if (runtime) unsetenv("XDG_RUNTIME_DIR");
    return saved;
}
