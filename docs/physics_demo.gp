# Plots the CSV of tools/physics_demo: gnuplot -e "csv='demo.csv'; png='physics_demo.png'" docs/physics_demo.gp
set terminal pngcairo size 900,700
set output png
set datafile separator ','
set key autotitle columnhead
set multiplot layout 2,1 title "Physics bridge demo, 10 s at 60 Hz"
set xlabel 't (s)'
set ylabel 'height (m)'
set xrange [0:3]
plot csv using 1:2 with lines lw 2 title 'sphere centre (simulated)', \
     csv using 1:3 with lines dt 2 lw 2 title 'free fall, (1/2) g t^2 from 10 m'
set xrange [0:10]
set ylabel 'position (m)'
plot csv using 1:4 with lines lw 2 title 'sliding box x', \
     csv using 1:5 with lines lw 2 title 'character x (walks into a wall at -5.8)', \
     csv using 1:($7/10) with lines lw 2 title 'car z / 10'
unset multiplot
