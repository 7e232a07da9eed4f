# Echoes the value after a pause, so that later publishes queue up behind it.
sleep 0.3
echo "$2"
