/*
 * vandoFreq: the module itself. Maps the timer blocks, takes their interrupts, starts the
 * one-second check and publishes /proc/vandoFreq; the counting lives in vfCore.c.
 *
 * The order of loading and unloading, and the undoing of a failed load, are vfLoad's and
 * vfUnload's in vfCore.c; this file gives them the kernel's services.
 */
#include <linux/errno.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/version.h>

#include "vfCore.h"

/* The build passes the date ("Apr  6 2017") and time ("hh:mm:ss") of the build for the proc
 * header; the compiler's own date macros are refused by kernel builds. */
#if !defined(VF_BUILD_DATE) || !defined(VF_BUILD_TIME)
#error "VF_BUILD_DATE and VF_BUILD_TIME come from Kbuild"
#endif

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Torvane Vando freq module");
MODULE_VERSION("1.05");

/* Start counts of T1 to T4 in decimal; the service process passes the counts it saved. */
static char *cnt1;
static char *cnt2;
static char *cnt3;
static char *cnt4;
module_param(cnt1, charp, 0444);
module_param(cnt2, charp, 0444);
module_param(cnt3, charp, 0444);
module_param(cnt4, charp, 0444);

static struct hrtimer secondTimer;

static int imx_gpt_init(struct imx_gpt *t, const struct imx_gpt_def *def)
{
	t->addr = def->addr;
	t->name = def->name;
	t->irq = def->irq;
	t->regs = NULL;
	if (!request_mem_region(t->addr, GPT_BLOCK_SIZE, t->name))
		return -EBUSY;
	t->regs = ioremap(t->addr, GPT_BLOCK_SIZE);
	if (!t->regs) {
		release_mem_region(t->addr, GPT_BLOCK_SIZE);
		return -ENOMEM;
	}
	return 0;
}

static void imx_gpt_destroy(struct imx_gpt *t)
{
	iounmap(t->regs);
	t->regs = NULL;
	release_mem_region(t->addr, GPT_BLOCK_SIZE);
}

static irqreturn_t gpt2ISR(int irq, void *dev)
{
	vfChannelCompare(dev);
	return IRQ_HANDLED;
}

static irqreturn_t refIsr(int irq, void *dev)
{
	vfRefWrap();
	return IRQ_HANDLED;
}

/* Timer interrupts: never threaded, kept across suspend. The reference's has no device data. */
static int vfIrqRequest(struct imx_gpt *t, struct UTChannel *ut)
{
	return request_threaded_irq(t->irq, ut ? gpt2ISR : refIsr, NULL, IRQF_TIMER, t->name, ut);
}

static void vfIrqFree(struct imx_gpt *t, struct UTChannel *ut)
{
	free_irq(t->irq, ut);
}

static enum hrtimer_restart my_hrtimer_callback(struct hrtimer *timer)
{
	hrtimer_forward_now(timer, ktime_set(1, 0));
	vfSecondCheck();
	return HRTIMER_RESTART;
}

static void vfTimerStart(void)
{
	hrtimer_init(&secondTimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	secondTimer.function = my_hrtimer_callback;
	hrtimer_start(&secondTimer, ktime_set(1, 0), HRTIMER_MODE_REL);
}

static int vfTimerCancel(void)
{
	return hrtimer_cancel(&secondTimer);
}

static int freq_proc_show(struct seq_file *m, void *v)
{
	char text[VF_PROC_TEXT_MAX];

	vfProcText(text, sizeof(text), VF_BUILD_DATE, VF_BUILD_TIME);
	seq_puts(m, text);
	return 0;
}

static int freq_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, freq_proc_show, NULL);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
static const struct proc_ops freq_proc_ops = {
	.proc_open = freq_proc_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};
#else
static const struct file_operations freq_proc_ops = {
	.owner = THIS_MODULE,
	.open = freq_proc_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
};
#endif

static int vfProcCreate(void)
{
	/* Mode 0: the proc file system makes it readable by everyone. */
	return proc_create_data("vandoFreq", 0, NULL, &freq_proc_ops, NULL) ? 0 : -ENOMEM;
}

static void vfProcRemove(void)
{
	remove_proc_entry("vandoFreq", NULL);
}

static const struct vfServices vfKernel = {
	.gptInit = imx_gpt_init,
	.gptDestroy = imx_gpt_destroy,
	.irqRequest = vfIrqRequest,
	.irqFree = vfIrqFree,
	.procCreate = vfProcCreate,
	.procRemove = vfProcRemove,
	.timerStart = vfTimerStart,
	.timerCancel = vfTimerCancel,
};

/* A missing parameter or one that is not a decimal number starts from 0. */
static u64 vfStartCount(const char *text)
{
	unsigned long long value;

	if (!text || kstrtoull(text, 10, &value))
		return 0;
	return value;
}

int init_module(void)
{
	const u64 start[4] = {
		vfStartCount(cnt1), vfStartCount(cnt2), vfStartCount(cnt3), vfStartCount(cnt4),
	};

	return vfLoad(&vfKernel, start);
}

void cleanup_module(void)
{
	vfUnload(&vfKernel);
}
