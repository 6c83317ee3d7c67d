/*
 * vandoFreq: the timer layer, the reference clock, the channel measurements and the proc text.
 * Builds in the kernel and in user space (see vfCore.h).
 */
#include "vfCore.h"

#ifdef __KERNEL__
#include <linux/io.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/printk.h>

#define vfLog(fmt, ...) printk(fmt, ##__VA_ARGS__)
#define VF_INFO KERN_INFO
#define VF_WARN KERN_WARNING
#define VF_ERR KERN_ERR
#define vfRead(t, off) readl((t)->regs + (off))
#define vfWrite(t, off, v) writel((v), (t)->regs + (off))
#define VF_IRQ_SAVE(flags) local_irq_save(flags)
#define VF_IRQ_RESTORE(flags) local_irq_restore(flags)
#else
#include <stdio.h>

#define vfLog(fmt, ...) vfLogPrint(fmt, ##__VA_ARGS__)
#define VF_INFO ""
#define VF_WARN ""
#define VF_ERR ""
#define vfRead(t, off) vfRegRead((t)->regs, (off))
#define vfWrite(t, off, v) vfRegWrite((t)->regs, (off), (v))
/* A user-space program has no interrupts to hold off. */
#define VF_IRQ_SAVE(flags) ((flags) = 0)
#define VF_IRQ_RESTORE(flags) ((void)(flags))
#endif

/* Fields that an interrupt may change under a reader in another context. */
#define VF_READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))

const struct imx_gpt_def timers[VF_GPT_COUNT] = {
	[VF_GPT1] = { 0x10003000, 26, "imx GPT 1" }, /* not used */
	[VF_GPT2] = { 0x10004000, 25, "imx GPT 2" }, /* reference clock */
	[VF_GPT3] = { 0x10005000, 24, "imx GPT 3" }, /* T3 */
	[VF_GPT4] = { 0x10019000, 4, "imx GPT 4" },  /* T2 */
	[VF_GPT5] = { 0x1001A000, 3, "imx GPT 5" },  /* T1 */
	[VF_GPT6] = { 0x1001F000, 2, "imx GPT 6" },  /* T4 */
};

u32 refOvf;
struct imx_gpt *refTimer;
struct imx_gpt gpt2, gpt3, gpt4, gpt5, gpt6;
struct UTChannel ut1, ut2, ut3, ut4;

/* ---- timer layer ---- */

u32 imx_gpt_getCounter(struct imx_gpt *t)
{
	return vfRead(t, GPT_TCN);
}

void imx_gpt_setCompareValue(struct imx_gpt *t, u32 value)
{
	vfWrite(t, GPT_TCMP, value);
}

void imx_gpt_setPrescaler(struct imx_gpt *t, u32 prescaler)
{
	vfWrite(t, GPT_TPRER, prescaler - 1);
}

void imx_gpt_setSource(struct imx_gpt *t, u32 source)
{
	u32 ctl = vfRead(t, GPT_TCTL);

	vfWrite(t, GPT_TCTL, (ctl & ~GPT_TCTL_SOURCE_MASK) | (source & GPT_TCTL_SOURCE_MASK));
}

static void vfSetControlBits(struct imx_gpt *t, u32 bits, int on)
{
	u32 ctl = vfRead(t, GPT_TCTL);

	vfWrite(t, GPT_TCTL, on ? (ctl | bits) : (ctl & ~bits));
}

void imx_gpt_setFreeRun(struct imx_gpt *t, int on)
{
	vfSetControlBits(t, GPT_TCTL_FREE_RUN, on);
}

void imx_gpt_setCounterClear(struct imx_gpt *t, int on)
{
	vfSetControlBits(t, GPT_TCTL_COUNTER_CLEAR, on);
}

void imx_gpt_compareInterruptEnable(struct imx_gpt *t, int on)
{
	vfSetControlBits(t, GPT_TCTL_COMPARE_IRQ, on);
}

void imx_gpt_enable(struct imx_gpt *t, int on)
{
	vfSetControlBits(t, GPT_TCTL_ENABLE, on);
}

void imx_gpt_clearCompareEvent(struct imx_gpt *t)
{
	vfWrite(t, GPT_TSTAT, GPT_TSTAT_COMPARE);
}

/* ---- reference clock ---- */

void vfRefStart(void)
{
	imx_gpt_setPrescaler(refTimer, 1);
	/* A compare event on every wrap of the counter: refOvf counts them. */
	imx_gpt_setCompareValue(refTimer, 0xFFFFFFFFu);
	imx_gpt_setSource(refTimer, GPT_SOURCE_PERIPHERAL);
	imx_gpt_compareInterruptEnable(refTimer, 1);
	imx_gpt_setCounterClear(refTimer, 1);
	imx_gpt_enable(refTimer, 1);
}

void vfRefWrap(void)
{
	refOvf++;
	imx_gpt_clearCompareEvent(refTimer);
}

/*
 * A channel interrupt can come between the reference counter's wrap and refIsr, and refIsr can
 * interrupt the one-second check between its reads of the wrap count and of the counter; either
 * way the stamp would fall 2^32 ticks behind. So a pending wrap is counted here (with the counter
 * read again, so that it surely is the count after the wrap), and a wrap that refIsr counted
 * during the reads makes them start again. (The board has one core: refIsr never runs beside
 * this, only in between.)
 */
u64 UTTimeStamp(void)
{
	u32 ovf, seen, cnt;

	do {
		seen = VF_READ_ONCE(refOvf);
		ovf = seen;
		cnt = imx_gpt_getCounter(refTimer);
		if (vfRead(refTimer, GPT_TSTAT) & GPT_TSTAT_COMPARE) {
			cnt = imx_gpt_getCounter(refTimer);
			/* Still at the compare value: the counter has not rolled over yet. */
			if (cnt != 0xFFFFFFFFu)
				ovf++;
		}
	} while (VF_READ_ONCE(refOvf) != seen);
	return ((u64)ovf << 32) + cnt;
}

/* ---- channels ---- */

void vfChannelStart(struct UTChannel *ut, struct imx_gpt *gpt, u64 start)
{
	ut->cnt = start;
	ut->startCnt = start;
	ut->irqTime = 0;
	ut->refTime = 0;
	ut->refCnt = 0;
	ut->period = 0;
	ut->period2 = 0;
	ut->pulsesM1 = 0;
	ut->wraps = 0;
	ut->divider = 0;
	ut->gpt = gpt;
	imx_gpt_setPrescaler(gpt, 1);
	imx_gpt_setCompareValue(gpt, 0);
	imx_gpt_setSource(gpt, GPT_SOURCE_PIN);
	imx_gpt_setFreeRun(gpt, 1);
	imx_gpt_setCounterClear(gpt, 1);
	imx_gpt_compareInterruptEnable(gpt, 1);
	imx_gpt_enable(gpt, 1);
}

u32 updateCounter(struct UTChannel *ut)
{
	u32 tcn = imx_gpt_getCounter(ut->gpt);

	if (tcn < (u32)(ut->cnt - ut->startCnt))
		ut->wraps++;
	ut->cnt = ut->startCnt + ((u64)ut->wraps << 32) + tcn;
	return tcn;
}

void vfChannelCompare(struct UTChannel *ut)
{
	u64 now = UTTimeStamp();
	u64 noted = ut->cnt;
	u64 baseTime, baseCnt;
	u32 tcn = updateCounter(ut);

	/* A reference point newer than the last interrupt, set by the one-second check when the
	 * signal slowed down, is where this period starts. */
	if (ut->irqTime < ut->refTime && noted < ut->refCnt) {
		baseTime = ut->refTime;
		baseCnt = ut->refCnt;
	} else {
		baseTime = ut->irqTime;
		baseCnt = noted;
	}
	ut->period = now - baseTime;
	ut->period2 = ut->period;
	ut->pulsesM1 = (s32)(u32)(ut->cnt - baseCnt - 1);
	ut->irqTime = now;

	if (ut->divider == 0) {
		if (ut->period < VF_FAST_PERIOD)
			ut->divider = 9;
	} else if (ut->period > VF_SLOW_PERIOD) {
		ut->divider = 0;
	}
	imx_gpt_clearCompareEvent(ut->gpt);
	imx_gpt_setCompareValue(ut->gpt, tcn + ut->divider + 1);
}

void vfRearm(struct UTChannel *ut)
{
	unsigned long flags;

	VF_IRQ_SAVE(flags);
	ut->divider = 0;
	imx_gpt_clearCompareEvent(ut->gpt);
	imx_gpt_setCompareValue(ut->gpt, imx_gpt_getCounter(ut->gpt) + 1);
	VF_IRQ_RESTORE(flags);
}

int vfChannelNumber(const struct UTChannel *ut)
{
	if (ut == &ut1)
		return 1;
	if (ut == &ut2)
		return 2;
	if (ut == &ut3)
		return 3;
	if (ut == &ut4)
		return 4;
	return 255;
}

void updateT(struct UTChannel *ut, u64 now)
{
	/* No wrap test here: the wrap count belongs to the interrupt. */
	u64 cur = ut->startCnt + ((u64)ut->wraps << 32) + imx_gpt_getCounter(ut->gpt);
	u64 baseTime, elapsed;
	u32 since;

	if (ut->irqTime >= ut->refTime) {
		baseTime = ut->irqTime;
		since = (u32)(cur - ut->cnt);
	} else {
		baseTime = ut->refTime;
		since = (u32)(cur - ut->refCnt);
	}
	if (cur < ut->cnt || now < baseTime)
		return;

	elapsed = now - baseTime;
	if (elapsed >= VF_STOP_TICKS) {
		ut->period = 0;
		ut->pulsesM1 = (s32)since;
		return;
	}

	/* Longer already than the last period predicts for the pulses seen: the signal slowed down. */
	if (ut->period * ((u64)since + 2) < elapsed * (u64)((s64)ut->pulsesM1 + 1)) {
		if (since == 0) {
			ut->pulsesM1 = 0;
			ut->period = elapsed;
		} else {
			ut->pulsesM1 = (s32)(since - 1);
			ut->refTime = now;
		}
		if (ut->divider == 9) {
			if (since != 0)
				ut->refCnt = cur;
			vfRearm(ut);
		}
		return;
	}

	if (since == 0)
		return;
	ut->refCnt = cur;
	if (cur <= ut->cnt)
		return;
	if (cur - ut->cnt > VF_LOST_PULSES) {
		vfLog(VF_WARN "vandoFreq T%d: hardware interrupt stuck, resetting (timestamp %llu cnt %llu cnt2 %llu)\n",
		      vfChannelNumber(ut), now, ut->cnt, cur);
		vfRearm(ut);
	}
}

void vfSecondCheck(void)
{
	u64 now = UTTimeStamp();

	updateT(&ut1, now);
	updateT(&ut2, now);
	updateT(&ut3, now);
	updateT(&ut4, now);
}

/* ---- loading and unloading ---- */

/* GPT2 to GPT6 in table order. */
static struct imx_gpt *const vfHandles[] = { &gpt2, &gpt3, &gpt4, &gpt5, &gpt6 };
/* The inputs T1 to T4 and their timers. */
static struct UTChannel *const vfChannels[] = { &ut1, &ut2, &ut3, &ut4 };
static struct imx_gpt *const vfChannelTimers[] = { &gpt5, &gpt4, &gpt3, &gpt6 };
#define VF_HANDLES ((int)(sizeof(vfHandles) / sizeof(vfHandles[0])))
#define VF_CHANNELS ((int)(sizeof(vfChannels) / sizeof(vfChannels[0])))

static int UTInit(const struct vfServices *sv, struct UTChannel *ut, struct imx_gpt *gpt, u64 start)
{
	int err = sv->irqRequest(gpt, ut);

	if (err)
		return err;
	vfChannelStart(ut, gpt, start);
	return 0;
}

int vfLoad(const struct vfServices *sv, const u64 start[4])
{
	int mapped, armed, i, err;

	refOvf = 0;
	vfLog(VF_INFO "Starting Vando freq. module\n");
	for (i = 0; i < VF_CHANNELS; i++)
		vfLog(VF_INFO "Counter %d %llu\n", i + 1, start[i]);

	for (mapped = 0; mapped < VF_HANDLES; mapped++) {
		err = sv->gptInit(vfHandles[mapped], &timers[VF_GPT2 + mapped]);
		if (err)
			goto unmap;
	}

	refTimer = &gpt2;
	err = sv->irqRequest(refTimer, NULL);
	if (err)
		goto unmap;
	vfRefStart();

	for (armed = 0; armed < VF_CHANNELS; armed++) {
		err = UTInit(sv, vfChannels[armed], vfChannelTimers[armed], start[armed]);
		if (err)
			goto disarm;
	}

	err = sv->procCreate();
	if (err)
		goto disarm;
	sv->timerStart();
	return 0;

disarm:
	/* Each timer stops before its interrupt goes. */
	while (armed-- > 0) {
		imx_gpt_enable(vfChannels[armed]->gpt, 0);
		sv->irqFree(vfChannels[armed]->gpt, vfChannels[armed]);
	}
	imx_gpt_enable(refTimer, 0);
	sv->irqFree(refTimer, NULL);
unmap:
	while (mapped-- > 0)
		sv->gptDestroy(vfHandles[mapped]);
	vfLog(VF_ERR "vandoFreq: loading failed (%d)\n", err);
	return err;
}

void vfUnload(const struct vfServices *sv)
{
	int i, ret;

	sv->procRemove();
	vfLog(VF_INFO "vandoTimer Exit\n");
	for (i = 0; i < VF_CHANNELS; i++)
		imx_gpt_enable(vfChannels[i]->gpt, 0);
	imx_gpt_enable(refTimer, 0);
	ret = sv->timerCancel();
	if (ret)
		vfLog(VF_INFO "The timer was still in use... %d\n", ret);
	for (i = 0; i < VF_CHANNELS; i++)
		sv->irqFree(vfChannels[i]->gpt, vfChannels[i]);
	sv->irqFree(refTimer, NULL);
	for (i = 0; i < VF_HANDLES; i++)
		sv->gptDestroy(vfHandles[i]);
}

/* ---- proc text ---- */

struct vfLine {
	u64 count;
	u64 period;
	s32 pulsesM1;
};

static void vfReadLine(const struct UTChannel *ut, struct vfLine *l)
{
	u64 cnt = VF_READ_ONCE(ut->cnt);
	u64 refCnt = VF_READ_ONCE(ut->refCnt);

	l->count = cnt > refCnt ? cnt : refCnt;
	l->period = VF_READ_ONCE(ut->period);
	l->pulsesM1 = VF_READ_ONCE(ut->pulsesM1);
}

int printFreq(char *buf, size_t room, const char *name, const struct UTChannel *ut)
{
	struct vfLine line, again;
	long tries;
	int n;

	/* The interrupts change the record while it is read and a 64-bit value takes two reads on
	 * the board: a line is printed once two reads in a row agree. */
	vfReadLine(ut, &line);
	for (tries = 1;; tries++) {
		vfReadLine(ut, &again);
		if (again.count == line.count && again.period == line.period &&
		    again.pulsesM1 == line.pulsesM1)
			break;
		line = again;
		if (tries >= VF_READ_TRIES) {
			vfLog(VF_WARN "%s: %s reached maximum read count!!\n", "printFreq", name);
			break;
		}
	}
	n = snprintf(buf, room, "%s %10llu %10llu %1d\n", name, line.count, line.period, line.pulsesM1);
	if (n < 0)
		return 0;
	return (size_t)n < room ? n : (room ? (int)room - 1 : 0);
}

int vfProcText(char *buf, size_t room, const char *date, const char *time)
{
	int len = snprintf(buf, room, "--- VandoFreq frequency/counter (%s %s) ---\n", date, time);

	if (len < 0)
		len = 0;
	if ((size_t)len >= room)
		return room ? (int)room - 1 : 0;
	len += printFreq(buf + len, room - len, "T1", &ut1);
	len += printFreq(buf + len, room - len, "T2", &ut2);
	len += printFreq(buf + len, room - len, "T3", &ut3);
	len += printFreq(buf + len, room - len, "T4", &ut4);
	return len;
}
