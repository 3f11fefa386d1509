/*
 * Checks the round connect button from three sides: the properties that follow from its state, the
 * pixels it paints, and the life of its two animations. Tests set a state, a handshake age or an
 * internal field, then render the widget to an image and compare single pixels, or show it and
 * watch the animations. The coordinates rest on a fixed size of 160 by 160 with the centre at (80,
 * 80), so a change of geometry means working them out again. Animations are expected to run only
 * while the button is shown, which is why some tests show it and others deliberately do not.
 */
#include "ConnectButton.h"
#include "Theme.h"
#include "viewtest.h"

#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

using client::State;

// No button is kept between tests: each one builds its own, so an animation or a hover flag cannot
// leak into the next.
class TestConnectButton : public QObject {
    Q_OBJECT

private slots:
    void enabledAndCursor_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("cursor");
        QTest::newRow("unbound") << int(client::Unbound) << false << int(Qt::ArrowCursor);
        QTest::newRow("waiting") << int(client::Waiting) << false << int(Qt::ArrowCursor);
        QTest::newRow("disconnected")
            << int(client::Disconnected) << true << int(Qt::PointingHandCursor);
        QTest::newRow("connected") << int(client::Connected) << true << int(Qt::PointingHandCursor);
        QTest::newRow("error") << int(client::Error) << true << int(Qt::PointingHandCursor);
    }
    void enabledAndCursor() {
        QFETCH(int, state);
        QFETCH(bool, enabled);
        QFETCH(int, cursor);
        ConnectButton b;
        b.setState(State(state));
        QCOMPARE(b.isEnabled(), enabled);
        QCOMPARE(int(b.cursor().shape()), cursor);
        // The size is the same in every state, and the pixel positions used further down depend on
        // it.
        QCOMPARE(b.size(), QSize(160, 160));
        QCOMPARE(b.sizeHint(), QSize(160, 160));
        // With Qt::TabFocus the button takes the focus from the keyboard but not from a click.
        QCOMPARE(b.focusPolicy(), Qt::TabFocus);

        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        // A disabled button must swallow the click, so the spy expects one signal or none
        // depending on the row.
        QSignalSpy clicked(&b, &QAbstractButton::clicked);
        QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(80, 80));
        QCOMPARE(clicked.count(), enabled ? 1 : 0);
    }

    // The ring (radius 76, width 4) at the top and the glyph at its stroke middles.
    void ringAndGlyph_data() {
        // Each row names two points: glyphAt lies on the symbol, discAt on bare disc close by.
        // Together they tell the symbols apart.
        QTest::addColumn<int>("state");
        QTest::addColumn<QPoint>("glyphAt");
        QTest::addColumn<QColor>("glyph");
        QTest::addColumn<QPoint>("discAt");
        // The power symbol is open in the middle, so (80, 66) hits its stem and (80, 84) the disc
        // inside it. Play and stop cover the centre, which moves the disc point out to x = 60. For
        // pause the centre is the gap between the bars.
        QTest::newRow("unbound: power, dim")
            << int(client::Unbound) << QPoint(80, 66) << theme::textLo << QPoint(80, 84);
        QTest::newRow("waiting: power, dim")
            << int(client::Waiting) << QPoint(80, 66) << theme::textLo << QPoint(80, 84);
        QTest::newRow("error: power")
            << int(client::Error) << QPoint(80, 66) << theme::textHi << QPoint(80, 84);
        QTest::newRow("disconnected: play")
            << int(client::Disconnected) << QPoint(80, 80) << theme::textHi << QPoint(60, 80);
        QTest::newRow("standby: pause")
            << int(client::Standby) << QPoint(70, 80) << theme::textHi << QPoint(80, 80);
        QTest::newRow("connected: stop")
            << int(client::Connected) << QPoint(80, 80) << theme::textHi << QPoint(60, 80);
    }
    void ringAndGlyph() {
        QFETCH(int, state);
        QFETCH(QPoint, glyphAt);
        QFETCH(QColor, glyph);
        QFETCH(QPoint, discAt);
        // The button is not shown, so breathing does not start and the waiting ring is expected in
        // its plain colour.
        ConnectButton b;
        b.setState(State(state));
        const QImage image = viewtest::render(&b);
        // The stroke middle lies 76 px from the centre: 80 - 76 = 4, both at the top and on the
        // left.
        QELMOR_COMPARE_PIXEL(image, 80, 4, client::ringColor(State(state)));
        QELMOR_COMPARE_PIXEL(image, 4, 80, client::ringColor(State(state)));
        QELMOR_COMPARE_PIXEL(image, glyphAt.x(), glyphAt.y(), glyph);
        QELMOR_COMPARE_PIXEL(image, discAt.x(), discAt.y(), theme::bgElevated);
        // Between ring and disc nothing is drawn without a handshake.
        QELMOR_COMPARE_PIXEL(image, 80, 10, QColor(Qt::transparent));
    }

    // The arc at three o'clock (radius 70, width 2) and the track at the bottom left.
    void handshakeArc_data() {
        // Spans are in sixteenths of a degree, as QPainter takes them, and negative means
        // clockwise. A full circle is 360 * 16 = 5760 and shrinks to nothing over 180 s, which is
        // 32 units per second: at 119 s, 61 s remain and 61 * 32 = 1952.
        QTest::addColumn<qint64>("age");
        QTest::addColumn<QColor>("right");
        QTest::addColumn<int>("span");
        // An age of -1 stands for no handshake: neither arc nor track is drawn, unlike at 180 s
        // and beyond, where the track remains.
        QTest::newRow("none") << qint64(-1) << QColor(Qt::transparent) << 0;
        QTest::newRow("fresh: full circle") << qint64(0) << theme::success << -5760;
        QTest::newRow("119 s") << qint64(119) << theme::success << -1952;
        // The colour turns at exactly 120 s. The 1920 units left are 120 degrees, so the arc still
        // passes three o'clock at 90 degrees.
        QTest::newRow("120 s: warning") << qint64(120) << theme::warning << -1920;
        QTest::newRow("180 s: track only") << qint64(180) << theme::border << 0;
        QTest::newRow("older") << qint64(4000) << theme::border << 0;
    }
    void handshakeArc() {
        QFETCH(qint64, age);
        QFETCH(QColor, right);
        QFETCH(int, span);
        QCOMPARE(ConnectButton::handshakeSpan(age), span);
        ConnectButton b;
        b.setState(client::Connected);
        b.setHandshakeAge(age);
        const QImage image = viewtest::render(&b);
        // The stroke middle lies on a pixel edge there: 2 % of it may fall outside.
        QVERIFY2(viewtest::near(image.pixelColor(150, 79), right, 10),
                 qPrintable(viewtest::describe(image.pixelColor(150, 79))));
        // Left of the centre the arc runs only when it is longer than three quarters.
        const QColor left = age < 0    ? QColor(Qt::transparent)
                            : age < 45 ? theme::success
                                       : theme::border;
        // Running clockwise from the top, the arc reaches nine o'clock after 270 degrees, which
        // takes 135 of the 180 s. It therefore covers this point only below an age of 45 s; among
        // the rows that is age 0 alone.
        QVERIFY2(viewtest::near(image.pixelColor(9, 80), left, 10),
                 qPrintable(viewtest::describe(image.pixelColor(9, 80))));
    }

    void pressedShrinks() {
        ConnectButton b;
        b.setState(client::Connected);
        QImage image = viewtest::render(&b);
        // Both points are chosen just inside an edge: 64 px above the centre for the disc and 13
        // px right of it for the stop glyph. This first image proves they are covered while the
        // button is up.
        QELMOR_COMPARE_PIXEL(image, 80, 16, theme::bgElevated);
        QELMOR_COMPARE_PIXEL(image, 93, 80, theme::textHi);
        // setDown gives the pressed look without a mouse event, so the button needs no window.
        b.setDown(true);
        image = viewtest::render(&b);
        // The disc is 2 px smaller and the stop glyph 94 %: both edges move inwards.
        QVERIFY(!viewtest::near(image.pixelColor(80, 16), theme::bgElevated, 10));
        QVERIFY(!viewtest::near(image.pixelColor(93, 80), theme::textHi, 40));
        // The centre must still show the glyph; otherwise a glyph that had vanished would pass the
        // check before.
        QELMOR_COMPARE_PIXEL(image, 80, 80, theme::textHi);
    }

    void hoverLightensTheDisc() {
        ConnectButton b;
        b.setState(client::Connected);
        // The flag is set directly, so the result does not depend on where the real pointer is.
        b.hovered = true;
        QImage image = viewtest::render(&b);
        QELMOR_COMPARE_PIXEL(image, 60, 80, theme::bgOverlay);
        // A disabled button shows no hover.
        b.setState(client::Unbound);
        // The test leaves hovered set, so it is the disabled state that has to suppress the
        // lighter disc.
        image = viewtest::render(&b);
        QELMOR_COMPARE_PIXEL(image, 80, 84, theme::bgElevated);
    }

    void breathingOnlyWhileShown_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("breathes");
        QTest::newRow("waiting") << int(client::Waiting) << true;
        QTest::newRow("connecting") << int(client::Connecting) << true;
        QTest::newRow("connected") << int(client::Connected) << false;
        QTest::newRow("unbound") << int(client::Unbound) << false;
    }
    void breathingOnlyWhileShown() {
        QFETCH(int, state);
        QFETCH(bool, breathes);
        ConnectButton b;
        b.setState(State(state));
        // Setting a breathing state on a hidden button must not start the animation; showing it
        // does.
        QCOMPARE(b.breatheAnim->state(), QAbstractAnimation::Stopped);
        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        QCOMPARE(b.breatheAnim->state() == QAbstractAnimation::Running, breathes);
        if (breathes) {
            QCOMPARE(b.breatheAnim->duration(), 1200);
            // A loop count of -1 repeats without end, so only hiding or a change of state stops
            // it.
            QCOMPARE(b.breatheAnim->loopCount(), -1);
            // The phase moves, so the ring swings.
            QTRY_VERIFY_WITH_TIMEOUT(b.breathePhase > 0.2 && b.breathePhase < 0.9, 2000);
        }
        b.setState(State(state)); // the same state again keeps it as it is
        QCOMPARE(b.breatheAnim->state() == QAbstractAnimation::Running, breathes);
        b.hide();
        QCOMPARE(b.breatheAnim->state(), QAbstractAnimation::Stopped);
        // The phase must return to 1.0, or the ring would stay at whatever strength it had when
        // the animation stopped.
        QCOMPARE(b.breathePhase, 1.0);
        b.show();
        // For a breathing row the show() before has started the animation again, so here the
        // change of state has to stop it and reset the phase.
        b.setState(client::Connected);
        QCOMPARE(b.breatheAnim->state(), QAbstractAnimation::Stopped);
        QCOMPARE(b.breathePhase, 1.0);
    }

    void pulse() {
        ConnectButton b;
        b.setState(client::Connected);
        // A pulse on a hidden button is dropped: it neither starts the animation nor raises the
        // level.
        b.pulse();
        QCOMPARE(b.pulseAnim->state(), QAbstractAnimation::Stopped);
        QCOMPARE(b.pulseLevel, 0.0);

        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        b.pulse();
        QCOMPARE(b.pulseAnim->state(), QAbstractAnimation::Running);
        QCOMPARE(b.pulseAnim->duration(), 200);
        // The level jumps to full strength within the call and then falls to 0 over the 200 ms.
        QCOMPARE(b.pulseLevel, 1.0);
        // Half way through (set, not waited for: a loaded machine may skip past the end).
        b.pulseAnim->setCurrentTime(100);
        QCOMPARE(b.pulseAnim->state(), QAbstractAnimation::Running);
        QVERIFY(b.pulseLevel > 0.0 && b.pulseLevel < 1.0);
        // Again within 200 ms: from full strength.
        b.pulse();
        QCOMPARE(b.pulseLevel, 1.0);
        QCOMPARE(b.pulseAnim->state(), QAbstractAnimation::Running);
        // The time was set to 100 before, so a smaller value proves a restart from the beginning.
        QVERIFY(b.pulseAnim->currentTime() < 100);
        QTRY_COMPARE_WITH_TIMEOUT(b.pulseAnim->state(), QAbstractAnimation::Stopped, 1000);
        QCOMPARE(b.pulseLevel, 0.0);

        b.pulse();
        // Hiding in the middle of a pulse has to clear the level too, or the halo would still be
        // painted at the next show.
        b.hide();
        QCOMPARE(b.pulseAnim->state(), QAbstractAnimation::Stopped);
        QCOMPARE(b.pulseLevel, 0.0);
    }

    // While pulsing the halo lies outside the ring and the ring itself moves toward textHi.
    void pulseHalo() {
        ConnectButton b;
        b.setState(client::Connected);
        // Setting the level by hand, with no animation running, keeps the picture at full strength
        // for the comparison.
        b.pulseLevel = 1.0;
        const QImage image = viewtest::render(&b);
        QColor ring = theme::success;
        // At level 1.0 the ring goes half of the way from its own colour to textHi, channel by
        // channel.
        ring.setRgbF(ring.redF() + (theme::textHi.redF() - ring.redF()) * 0.5,
                     ring.greenF() + (theme::textHi.greenF() - ring.greenF()) * 0.5,
                     ring.blueF() + (theme::textHi.blueF() - ring.blueF()) * 0.5);
        QELMOR_COMPARE_PIXEL(image, 80, 4, ring);
        // Pen 8 around radius 76: its outer half reaches y 0..2, at 35 % alpha.
        QColor halo = theme::success;
        halo.setAlphaF(0.35);
        // The halo pen covers y 0 to 8 and the ring on top of it y 2 to 6, so y = 1 shows the halo
        // alone on a transparent ground.
        QELMOR_COMPARE_PIXEL(image, 80, 1, halo);
    }

    // The same age or state again (every status) paints nothing; a new age paints.
    void repaintsOnlyOnChange() {
        ConnectButton b;
        b.setState(client::Connected);
        b.setHandshakeAge(75);
        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        // Paints left over from showing the window must be finished first, or the counter would
        // blame them on the calls below.
        QVERIFY(viewtest::settle(&b));
        {
            // The block ends this counter before the second one starts on the same button.
            viewtest::PaintCounter counter(&b);
            b.setHandshakeAge(75);
            b.setState(client::Connected);
            // A call to update() only posts a paint event. Without this line an unwanted repaint
            // would go unnoticed.
            QCoreApplication::processEvents();
            QVERIFY2(counter.what.isEmpty(), qPrintable(counter.what.join(", ")));
        }
        QCOMPARE(b.handshakeAge, qint64(75));
        viewtest::PaintCounter counter(&b);
        b.setHandshakeAge(76);
        QTRY_VERIFY_WITH_TIMEOUT(counter.count > 0, 2000);
        QCOMPARE(b.handshakeAge, qint64(76));
    }
};

// Widgets need a full application object, which this macro creates before it runs the tests.
QTEST_MAIN(TestConnectButton)
#include "tst_connectbutton.moc"
