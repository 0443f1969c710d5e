#include "plot.h"

#include "temp_folder.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace {

constexpr int kWidth = 1200;
constexpr int kPanelHeight = 230;
constexpr int kLeft = 70, kRight = 20, kTop = 34, kBottom = 30;
constexpr double kFloorDb = -60.0;  // the bottom of each panel
constexpr int kMostTicks = 12;

QString clock(int seconds) {
    return seconds >= 3600 ? QString("%1:%2:%3")
                                 .arg(seconds / 3600)
                                 .arg(seconds / 60 % 60, 2, 10, QChar('0'))
                                 .arg(seconds % 60, 2, 10, QChar('0'))
                           : QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

// The smallest round step that leaves at most kMostTicks labels on the axis.
int tickStep(double seconds) {
    static const int steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
    for (int s : steps)
        if (seconds / s <= kMostTicks) return s;
    return static_cast<int>(std::ceil(seconds / kMostTicks / 3600.0)) * 3600;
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
    auto y = [&](int16_t peak) {
        const double db = std::clamp(dbfs(peak), kFloorDb, 0.0);
        return area.top() + area.height() * (db / kFloorDb);
    };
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
        top << QPointF(area.left() + c, y(high)) << QPointF(area.left() + c + 1, y(high));
        bottom << QPointF(area.left() + c, y(low)) << QPointF(area.left() + c + 1, y(low));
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

}  // namespace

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

    const int height = static_cast<int>(speakers.size()) * kPanelHeight + 40;
    QImage image(kWidth, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);

    long longest = 1;
    for (const auto& s : speakers) longest = std::max(longest, s.frames);
    const double seconds = double(longest) / kClientRate;

    painter.setPen(Qt::black);
    QFont title = painter.font();
    title.setPointSize(11);
    title.setBold(true);
    painter.setFont(title);
    painter.drawText(QRectF(kLeft, 6, kWidth - kLeft - kRight, 24), Qt::AlignLeft,
                     "Calmcrest: 10 ms peaks, highest (line) and lowest (band) per pixel, before (grey) "
                     "and after (blue); the speaker's ceiling (red)");
    QFont normal = painter.font();
    normal.setPointSize(9);
    normal.setBold(false);
    QFont bold = normal;
    bold.setBold(true);
    const QPen grid(QColor(225, 225, 225), 1);

    for (size_t k = 0; k < speakers.size(); ++k) {
        const SpeakerFigures& s = speakers[k];
        const QRectF area(kLeft, 40 + k * kPanelHeight + kTop, kWidth - kLeft - kRight,
                          kPanelHeight - kTop - kBottom);
        painter.setFont(normal);
        for (double db = 0; db >= kFloorDb; db -= 10) {
            const double y = area.top() + area.height() * (db / kFloorDb);
            painter.setPen(grid);
            painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
            painter.setPen(Qt::black);
            painter.drawText(QRectF(0, y - 8, kLeft - 8, 16), Qt::AlignRight | Qt::AlignVCenter,
                             QString::number(db));
        }
        const int step = tickStep(seconds);
        for (int t = 0; t <= seconds; t += step) {
            const double x = area.left() + area.width() * t / seconds;
            painter.setPen(grid);
            painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
            painter.setPen(Qt::black);
            painter.drawText(QRectF(x - 30, area.bottom() + 4, 60, 16), Qt::AlignHCenter,
                             clock(t));
        }
        painter.setFont(bold);
        painter.drawText(QRectF(area.left(), area.top() - 22, area.width(), 18), Qt::AlignLeft,
                         QString("%1   (ceiling %2 dBFS)")
                             .arg(QString::fromStdString(s.name))
                             .arg(s.ceilingDbfs, 0, 'g', 3));
        painter.setFont(normal);
        painter.drawRect(area);

        drawBand(painter, levelBand(s.inTrace, area, seconds), QColor(120, 120, 120));
        drawBand(painter, levelBand(s.outTrace, area, seconds), QColor(30, 90, 200));
        const double y = area.top() + area.height() * (std::max(s.ceilingDbfs, kFloorDb) / kFloorDb);
        painter.setPen(QPen(QColor(220, 30, 30), 1.5, Qt::DashLine));
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
    painter.end();
    const bool saved = image.save(QString::fromStdString(path), "PNG");
    if (runtime) unsetenv("XDG_RUNTIME_DIR");
    return saved;
}
