## pydicom's six files that declare values far beyond their bytes, read by
## tagwalk_read with pixels, by default and with "shortvalues", "zeros":
## seconds and the peak resident size of this process after each.
##   octave-cli --norc octave_short_values.m MODE FILE...   (MODE delivered or zeros)
1;
args = argv ();
warning ("off", "all");
pkg load tagwalk
hwm = @() str2double (regexp (fileread ("/proc/self/status"), 'VmHWM:\s*(\d+)', "tokens", "once"){1});
printf ("start\t%d KiB\n", hwm ());
for i = 2:numel (args)
  tic;
  r = tagwalk_read (args{i}, "pixels", true, "shortvalues", args{1});
  t = toc;
  printf ("%s\t%s\t%.3f s\t%d KiB peak\n", args{1}, args{i}, t, hwm ());
  clear r;
endfor
