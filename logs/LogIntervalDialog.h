// Modal dialog in which the user picks the time range of the logs to consult, or the
// real-time view instead. Thread: GUI thread only; made on the stack for one question.
#pragma once

#include <QDateTime>
#include <QDialog>

class QCheckBox;
class QDateTimeEdit;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QVBoxLayout;

// The widgets of the form, as a generated form class would hold them.
struct LogIntervalDialogForm
{
    QVBoxLayout *verticalLayout = nullptr;
    QFormLayout *formLayout = nullptr;
    QLabel *start_label_ = nullptr;
    QDateTimeEdit *start_date_edit_ = nullptr;
    QLabel *end_label_ = nullptr;
    QDateTimeEdit *end_date_edit_ = nullptr;
    QCheckBox *real_time_check_box_ = nullptr;
    QDialogButtonBox *button_box_ = nullptr;
};

class LogIntervalDialog : public QDialog
{
    Q_OBJECT
public:
    explicit LogIntervalDialog(QWidget *parent = nullptr);
    ~LogIntervalDialog() override;

    // Runs the dialog modally. True when the user pressed OK; the outputs are then filled,
    // otherwise left untouched.
    bool GetInterval(QDateTime &start, QDateTime &end, bool &real_time);
    // Proposes the last hour: end now, start one hour earlier.
    void SetLastHour();

    const LogIntervalDialogForm &form() const { return *ui_; }

Q_SIGNALS:
    void IntervalConfirmed(const QDateTime &start, const QDateTime &end);

private Q_SLOTS:
    void HandleAccepted();
    void HandleRejected();
    void StartDateChanged(const QDateTime &value);
    void EndDateChanged(const QDateTime &value);
    void RealTimeToggled(bool checked);

private:
    void setupForm();
    void OrderStartEnd();

    LogIntervalDialogForm *ui_ = nullptr;
};
