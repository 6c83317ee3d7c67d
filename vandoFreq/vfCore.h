/*
 * vandoFreq: pulse counts and periods of the four counter inputs T1 to T4.
 *
 * Each input drives the external clock pin of its own general-purpose timer, so the timer's
 * counter counts the pulses in hardware. A compare interrupt after every pulse (or after every
 * tenth on fast signals) stamps the pulses against GPT2, which runs from the peripheral clock and,
 * together with the count of its wraps, makes a 64-bit reference clock. A one-second check keeps
 * the period right when a signal slows down or stops, and re-arms a channel whose compare
 * interrupt has been lost.
 *
 * This file and vfCore.c hold everything but the kernel's own services, and build both in the
 * kernel (vfModule.c adds the module, interrupts, timer and proc file) and in user space, where
 * the tests supply the register accessors and the log and drive the logic with a simulated board.
 *
 * Contexts: vfChannelCompare and vfRefWrap run in hard interrupt context, vfSecondCheck in the
 * high-resolution timer's; vfProcText runs in process context without a lock and reads each line
 * until two reads in a row agree.
 */
#ifndef VF_CORE_H
#define VF_CORE_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
typedef uint32_t u32;
typedef int32_t s32;
typedef int64_t s64;
typedef unsigned long long u64;
#define __iomem
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Registers of a timer block (32-bit, byte offsets). */
#define GPT_TCTL 0   /* control */
#define GPT_TPRER 4  /* prescaler minus 1 */
#define GPT_TCMP 8   /* compare value */
#define GPT_TCR 12   /* capture */
#define GPT_TCN 16   /* counter */
#define GPT_TSTAT 20 /* status; writing 1 clears the compare event */
#define GPT_BLOCK_SIZE 24

#define GPT_TCTL_ENABLE (1u << 0)
#define GPT_TCTL_SOURCE_MASK (7u << 1) /* clock source field, written already shifted */
#define GPT_SOURCE_PERIPHERAL 2u       /* peripheral clock */
#define GPT_SOURCE_PIN 6u              /* the timer's input pin */
#define GPT_TCTL_COMPARE_IRQ (1u << 4)
#define GPT_TCTL_FREE_RUN (1u << 8)      /* the counter does not restart at the compare value */
#define GPT_TCTL_COUNTER_CLEAR (1u << 10) /* the counter is cleared while the timer is disabled */
#define GPT_TSTAT_COMPARE 1u

/* One row of the board's timer table. */
struct imx_gpt_def {
	unsigned long addr; /* physical address of the register block */
	int irq;
	const char *name;
};

/* A timer in use: its row and its mapped register block. */
struct imx_gpt {
	unsigned long addr;
	const char *name;
	void __iomem *regs;
	int irq;
};

enum { VF_GPT1, VF_GPT2, VF_GPT3, VF_GPT4, VF_GPT5, VF_GPT6, VF_GPT_COUNT };
extern const struct imx_gpt_def timers[VF_GPT_COUNT];

/* A channel at divider 0 whose period falls below this switches to one interrupt per ten pulses. */
#define VF_FAST_PERIOD 1662160ULL
/* A channel at divider 9 whose ten-pulse period exceeds this goes back to every pulse. */
#define VF_SLOW_PERIOD 16626520ULL
/* This long without a pulse (38 * 2^32 + 0xB63A20A1 ticks) the input counts as stopped. */
#define VF_STOP_TICKS 166266020001ULL
/* More pulses than this counted past the last interrupt: its compare interrupt was lost. */
#define VF_LOST_PULSES 11
/* Reads of a proc line before it is printed as it stands. */
#define VF_READ_TRIES 1000000
/* Room for the whole proc text: a header line and four lines of at most 57 bytes. */
#define VF_PROC_TEXT_MAX 512

/* One counter input. Counts and times are 64-bit; times are reference-clock ticks. */
struct UTChannel {
	u64 irqTime;      /* time of the last channel interrupt */
	u64 refTime;      /* time of the reference point set by the one-second check */
	u64 cnt;          /* pulse count at the last interrupt (start count + hardware count) */
	u64 refCnt;       /* pulse count at the reference point */
	u64 startCnt;     /* count the module was loaded with */
	u32 wraps;        /* wraps of the 32-bit hardware counter */
	u64 period;       /* ticks of the last measured interval */
	u64 period2;      /* second copy of the period */
	s32 pulsesM1;     /* pulses in the period minus 1 */
	u32 divider;      /* 0: interrupt on every pulse, 9: on every tenth */
	struct imx_gpt *gpt;
};

extern u32 refOvf;                 /* wraps of the reference timer */
extern struct imx_gpt *refTimer;   /* GPT2 */
extern struct imx_gpt gpt2, gpt3, gpt4, gpt5, gpt6;
extern struct UTChannel ut1, ut2, ut3, ut4; /* T1 on GPT5, T2 on GPT4, T3 on GPT3, T4 on GPT6 */

/* Timer layer. */
u32 imx_gpt_getCounter(struct imx_gpt *t);
void imx_gpt_setCompareValue(struct imx_gpt *t, u32 value);
void imx_gpt_setPrescaler(struct imx_gpt *t, u32 prescaler);
void imx_gpt_setSource(struct imx_gpt *t, u32 source);
void imx_gpt_setFreeRun(struct imx_gpt *t, int on);
void imx_gpt_setCounterClear(struct imx_gpt *t, int on);
void imx_gpt_compareInterruptEnable(struct imx_gpt *t, int on);
void imx_gpt_enable(struct imx_gpt *t, int on);
void imx_gpt_clearCompareEvent(struct imx_gpt *t);

/* Reference clock: program GPT2 (its interrupt must be in place), count one wrap, read the time. */
void vfRefStart(void);
void vfRefWrap(void);
u64 UTTimeStamp(void);

/* Sets up a channel record on its timer from the start count and starts counting. */
void vfChannelStart(struct UTChannel *ut, struct imx_gpt *gpt, u64 start);
u32 updateCounter(struct UTChannel *ut);
/* One compare interrupt of a channel. */
void vfChannelCompare(struct UTChannel *ut);
/* The one-second check of one channel, and of all four with one time stamp. */
void updateT(struct UTChannel *ut, u64 now);
void vfSecondCheck(void);
/* Back to an interrupt on every pulse, the next one on the next pulse. */
void vfRearm(struct UTChannel *ut);
/* 1 to 4 for ut1 to ut4, 255 for any other record. */
int vfChannelNumber(const struct UTChannel *ut);

/*
 * The kernel services that loading and unloading use, filled by vfModule.c (a user-space
 * program supplies its own). Each fallible one returns 0 or a negative error number.
 */
struct vfServices {
	int (*gptInit)(struct imx_gpt *t, const struct imx_gpt_def *def); /* region, mapping */
	void (*gptDestroy)(struct imx_gpt *t);
	/* The compare interrupt of channel ut on its timer; with ut NULL the reference's. */
	int (*irqRequest)(struct imx_gpt *t, struct UTChannel *ut);
	void (*irqFree)(struct imx_gpt *t, struct UTChannel *ut);
	int (*procCreate)(void);
	void (*procRemove)(void);
	void (*timerStart)(void);  /* the one-second check */
	int (*timerCancel)(void);  /* 1 when it was still active */
};

/* Loads with the start counts of T1 to T4: maps GPT2 to GPT6, takes their interrupts, starts the
 * reference clock and the channels, creates the proc file and starts the one-second check. A
 * failing step undoes every step before it; the error is returned. */
int vfLoad(const struct vfServices *sv, const u64 start[4]);
void vfUnload(const struct vfServices *sv);

/* The proc line of one input into buf (room bytes); the length written. */
int printFreq(char *buf, size_t room, const char *name, const struct UTChannel *ut);
/* The whole proc text: the header with the build date and time, then T1 to T4. */
int vfProcText(char *buf, size_t room, const char *date, const char *time);

#ifndef __KERNEL__
/* Supplied by the user-space program that drives this code. */
u32 vfRegRead(void *regs, unsigned int offset);
void vfRegWrite(void *regs, unsigned int offset, u32 value);
void vfLogPrint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

#ifdef __cplusplus
}
#endif

#endif
