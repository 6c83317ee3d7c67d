/*
 * vandoFreq: the module itself. Maps the timer blocks, takes their interrupts, starts the
 * one-second check and publishes /proc/vandoFreq; the counting lives in vfCore.c.
 *
 * Loading checks every step and, when one fails, undoes the steps before it in reverse order and
 * reports the error, so that a failed load leaves no region, mapping or interrupt behind.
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
static struct proc_dir_entry *procEntry;

/* GPT2 to GPT6 in table order. */
static struct imx_gpt *const handles[] = { &gpt2, &gpt3, &gpt4, &gpt5, &gpt6 };
/* The inputs T1 to T4 and their timers. */
static struct UTChannel *const channels[] = { &ut1, &ut2, &ut3, &ut4 };
static struct imx_gpt *const channelTimers[] = { &gpt5, &gpt4, &gpt3, &gpt6 };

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

/* A timer interrupt: never threaded, kept across suspend. */
static int vfRequestIrq(int irq, irq_handler_t handler, const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, NULL, IRQF_TIMER, name, dev);
}

static int UTInit(struct UTChannel *ut, struct imx_gpt *gpt, u64 start)
{
	int err = vfRequestIrq(gpt->irq, gpt2ISR, gpt->name, ut);

	if (err)
		return err;
	vfChannelStart(ut, gpt, start);
	return 0;
}

static enum hrtimer_restart my_hrtimer_callback(struct hrtimer *timer)
{
	hrtimer_forward_now(timer, ktime_set(1, 0));
	vfSecondCheck();
	return HRTIMER_RESTART;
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
	const char *params[] = { cnt1, cnt2, cnt3, cnt4 };
	u64 start[4];
	int mapped, armed, i, err;

	refOvf = 0;
	printk(KERN_INFO "Starting Vando freq. module\n");
	for (i = 0; i < 4; i++) {
		start[i] = vfStartCount(params[i]);
		printk(KERN_INFO "Counter %d %llu\n", i + 1, start[i]);
	}

	for (mapped = 0; mapped < (int)ARRAY_SIZE(handles); mapped++) {
		err = imx_gpt_init(handles[mapped], &timers[VF_GPT2 + mapped]);
		if (err)
			goto unmap;
	}

	refTimer = &gpt2;
	err = vfRequestIrq(gpt2.irq, refIsr, gpt2.name, NULL);
	if (err)
		goto unmap;
	vfRefStart();

	for (armed = 0; armed < (int)ARRAY_SIZE(channels); armed++) {
		err = UTInit(channels[armed], channelTimers[armed], start[armed]);
		if (err)
			goto disarm;
	}

	procEntry = proc_create_data("vandoFreq", 0, NULL, &freq_proc_ops, NULL);
	if (!procEntry) {
		err = -ENOMEM;
		goto disarm;
	}

	hrtimer_init(&secondTimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	secondTimer.function = my_hrtimer_callback;
	hrtimer_start(&secondTimer, ktime_set(1, 0), HRTIMER_MODE_REL);
	return 0;

disarm:
	while (armed-- > 0) {
		imx_gpt_enable(channels[armed]->gpt, 0);
		free_irq(channels[armed]->gpt->irq, channels[armed]);
	}
	imx_gpt_enable(&gpt2, 0);
	free_irq(gpt2.irq, NULL);
unmap:
	while (mapped-- > 0)
		imx_gpt_destroy(handles[mapped]);
	printk(KERN_ERR "vandoFreq: loading failed (%d)\n", err);
	return err;
}

void cleanup_module(void)
{
	int i, ret;

	remove_proc_entry("vandoFreq", NULL);
	printk(KERN_INFO "vandoTimer Exit\n");
	for (i = 0; i < (int)ARRAY_SIZE(channels); i++)
		imx_gpt_enable(channels[i]->gpt, 0);
	imx_gpt_enable(refTimer, 0);
	ret = hrtimer_cancel(&secondTimer);
	if (ret)
		printk(KERN_INFO "The timer was still in use... %d\n", ret);
	for (i = 0; i < (int)ARRAY_SIZE(channels); i++)
		free_irq(channels[i]->gpt->irq, channels[i]);
	free_irq(gpt2.irq, NULL);
	for (i = 0; i < (int)ARRAY_SIZE(handles); i++)
		imx_gpt_destroy(handles[i]);
}
